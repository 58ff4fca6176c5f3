// Overflows a signed int the compiler cannot see coming; the report of it is
// expected, and the process must stop there.
#include <climits>
#include <cstdio>

int main(int argc, char**)
{
    volatile int largest = INT_MAX;
    const int sum = largest + argc;
    std::printf("went on after the overflow: %d\n", sum);
    return 0;
}
