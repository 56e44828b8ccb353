/* The benchmark's floor: a static C program that makes one write(2) of the
 * same two bytes the program writes, and exits. Nothing can start and
 * finish the same job for less. */
#include <unistd.h>

int main(void) { return write(STDOUT_FILENO, "5\n", 2) == 2 ? 0 : 1; }
