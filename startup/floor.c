/* The floor: the cheapest program that starts through the C library, as
 * main must. It makes one write(2) of the same two bytes main writes, and
 * exits. */
#include <unistd.h>

int main(void) { return write(STDOUT_FILENO, "5\n", 2) == 2 ? 0 : 1; }
