"""Training steps: the system's own (fused layers; hostadam, devadam or
devlamb) and their plain PyTorch counterparts, one `step(batch)` each."""
import torch

import devadam
import devlamb
import flatops
import hostadam

from model import logits, loss_of, torch_layer
from report import Stopwatch

LEARNING_RATE, BETAS, ADAM_EPS, WEIGHT_DECAY = 3e-3, (0.9, 0.999), 1e-8, 0.01


def train_side_by_side(ours, theirs, batches):
    """Both trainers step through the same batches; the losses and the time
    each spent."""
    runs = []
    for trainer in (ours, theirs):
        watch, losses = Stopwatch(), []
        for batch in batches:
            with watch:
                losses.append(trainer.step(batch))
        runs.append((losses, watch.seconds))
    return runs


def max_difference(a, b):
    """The largest difference between two runs' losses; NaN unless both ran
    the same number of steps."""
    if len(a) != len(b) or not a:
        return float("nan")
    return max(abs(x - y) for x, y in zip(a, b))


class FlatParameters:
    """Parameters that live in one flat buffer (flatops): `params` are leaf
    tensors sharing its memory, so an optimizer stepping the buffer moves
    them all; `gradients()` packs their gradients into one buffer alike."""

    def __init__(self, tensors, dtype=torch.float32, flat=None):
        self.templates = [t.to(dtype) for t in tensors]
        self.flat = flatops.flatten(self.templates) if flat is None else flat
        self.params = [view.detach().requires_grad_()
                       for view in flatops.unflatten(self.flat, self.templates)]

    def gradients(self):
        grads = flatops.flatten([p.grad for p in self.params])
        for p in self.params:
            p.grad = None
        return grads


def _loss_and_backward(params, batch, layer, cast=None):
    used = params if cast is None else [cast(p) for p in params]
    loss = loss_of(logits(used, batch, layer), batch)
    loss.backward()
    return loss.item()


class HostAdamTraining:
    """AdamW on the host with hostadam over flat fp32 buffers. With a half
    `model` the fp32 master parameters are stepped and copied to the
    model's half buffer in the same call."""

    def __init__(self, optimizer_id, model, layer, master=None, exp_avg=None, exp_avg_sq=None,
                 step=0):
        self.id, self.model, self.layer = optimizer_id, model, layer
        self.master = model.flat if master is None else master
        self.exp_avg = torch.zeros_like(self.master) if exp_avg is None else exp_avg
        self.exp_avg_sq = torch.zeros_like(self.master) if exp_avg_sq is None else exp_avg_sq
        self.step_number = step
        hostadam.create_adam(optimizer_id, LEARNING_RATE, *BETAS, ADAM_EPS, WEIGHT_DECAY, True,
                             False)

    def step(self, batch):
        loss = _loss_and_backward(self.model.params, batch, self.layer)
        grads = self.model.gradients().float()
        self.step_number += 1
        args = (self.id, self.step_number, LEARNING_RATE, *BETAS, ADAM_EPS, WEIGHT_DECAY, True,
                self.master, grads, self.exp_avg, self.exp_avg_sq)
        if self.master is self.model.flat:
            hostadam.adam_update(*args)
        else:
            hostadam.adam_update_copy(*args, self.model.flat)
        return loss

    def close(self):
        hostadam.destroy_adam(self.id)


class TorchTraining:
    """The plain PyTorch model stepped by a torch optimizer (or the plain
    LAMB below). With `half_weights` the layers see the fp32 parameters
    rounded to half, as the fused half layers see their copy."""

    def __init__(self, tensors, make_optimizer, half_weights=False):
        self.params = [t.clone().requires_grad_() for t in tensors]
        self.optimizer = make_optimizer(self.params)
        self.cast = (lambda p: p.half().float()) if half_weights else None

    def step(self, batch):
        self.optimizer.zero_grad()
        loss = _loss_and_backward(self.params, batch, lambda n, x, mask, p: torch_layer(x, mask, p),
                                  self.cast)
        self.optimizer.step()
        return loss


def torch_adamw(params):
    return torch.optim.AdamW(params, lr=LEARNING_RATE, betas=BETAS, eps=ADAM_EPS,
                             weight_decay=WEIGHT_DECAY)


def torch_adam(params):
    return torch.optim.Adam(params, lr=LEARNING_RATE, betas=BETAS, eps=ADAM_EPS)


class DevAdamTraining:
    """Adam (no weight decay) over the parameter list with devadam's
    multi-tensor step."""

    CHUNK = 65536

    def __init__(self, tensors, layer):
        self.params = [t.clone().requires_grad_() for t in tensors]
        self.moments = [[torch.zeros_like(p) for p in self.params] for _ in range(2)]
        self.noop = torch.zeros(1, dtype=torch.int32)
        self.layer, self.step_number = layer, 0

    def step(self, batch):
        loss = _loss_and_backward(self.params, batch, self.layer)
        self.step_number += 1
        grads = [p.grad for p in self.params]
        devadam.multi_tensor_adam(self.CHUNK, self.noop, [grads, self.params, *self.moments],
                                  LEARNING_RATE, *BETAS, ADAM_EPS, self.step_number, 0, 1, 0.0)
        for p in self.params:
            p.grad = None
        return loss


LAMB_LR, LAMB_COEFF, LAMB_EPS, LAMB_DECAY = 1e-2, (10.0, 0.01), 1e-6, 0.01


class DevLambTraining:
    """LAMB with devlamb's fused step, one call per parameter tensor (the
    trust ratio is per tensor); epsilon outside the square root."""

    def __init__(self, tensors, layer):
        self.params = [t.clone().requires_grad_() for t in tensors]
        self.moments = [(torch.zeros_like(p), torch.zeros_like(p)) for p in self.params]
        self.no_copy = torch.empty(0)
        self.layer, self.step_number = layer, 0

    def step(self, batch):
        loss = _loss_and_backward(self.params, batch, self.layer)
        self.step_number += 1
        for p, (m, v) in zip(self.params, self.moments):
            devlamb.lamb(p, self.no_copy, m, v, p.grad, LAMB_LR, *BETAS, *LAMB_COEFF, LAMB_EPS, 1.0,
                         self.step_number, 1, 1, LAMB_DECAY)
            p.grad = None
        return loss


class PlainLamb(torch.optim.Optimizer):
    """LAMB written out in PyTorch: Adam moments without bias correction, an
    update with decoupled decay, a trust ratio ||p|| / ||update|| clamped to
    [min, max] (1 when either norm is 0), and a step size that carries the
    bias corrections."""

    def __init__(self, params):
        super().__init__(params, {})
        self.step_number = 0

    @torch.no_grad()
    def step(self):
        self.step_number += 1
        (beta1, beta2), (max_coeff, min_coeff) = BETAS, LAMB_COEFF
        step_size = (LAMB_LR * (1 - beta2 ** self.step_number) ** 0.5
                     / (1 - beta1 ** self.step_number))
        for p in self.param_groups[0]["params"]:
            state = self.state[p]
            if not state:
                state["m"], state["v"] = torch.zeros_like(p), torch.zeros_like(p)
            m, v = state["m"], state["v"]
            m.mul_(beta1).add_(p.grad, alpha=1 - beta1)
            v.mul_(beta2).addcmul_(p.grad, p.grad, value=1 - beta2)
            update = m / (v.sqrt() + LAMB_EPS) + LAMB_DECAY * p
            w, u = p.norm().item(), update.norm().item()
            coeff = 1.0 if w == 0 or u == 0 else max(min(w / u, max_coeff), min_coeff)
            p.sub_(step_size * coeff * update)
