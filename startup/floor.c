/* The floor (README.md, the floor): the two bytes main writes, in one
 * write(2), and nothing else. */
#include <unistd.h>

int main(void) { return write(STDOUT_FILENO, "5\n", 2) == 2 ? 0 : 1; }
