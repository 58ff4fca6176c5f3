// Whether this unit belongs to the stochastic build of the training kernels
// (stochlayer's), compiled with TORVEX_STOCHASTIC_KERNELS, or to the plain
// one (fusedlayer's). Each unit names what the switch changes in it after
// this one constant. Plain C++, so that GPU units and tests include it alike.
#pragma once

#ifdef TORVEX_STOCHASTIC_KERNELS
constexpr bool kStochasticBuild = true;
#else
constexpr bool kStochasticBuild = false;
#endif
