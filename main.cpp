// main: writes the line "5" to standard output and exits 0.
//
// An exercise in integer increments. A, B and C start at 1, 2 and 2, and
// A and B are each incremented once, yet the line holds 5, not 7: a postfix
// increment yields the value the variable held before it, so the sum reads
// A as 1 and B as 2. Their new values, 2 and 3, are never read.
//
// That one line is the program's whole output, so losing it is a failure,
// not a success: if standard output cannot be written, the program says so
// on standard error and exits 1.

#include <cerrno>
#include <cstring>
#include <iostream>

using namespace std;

int main()
{
    int A = 1;
    int B = 2;
    int C = 2;

    // endl puts the newline and flushes, so a failed write has already set
    // cout's error state here, and errno still holds the system's reason.
    cout << A++ + B++ + C << endl;
    if (!cout) {
        const int write_error = errno;
        cerr << "main: cannot write standard output: " << strerror(write_error) << endl;
        return 1;
    }
    return 0;
}
