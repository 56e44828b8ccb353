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

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

using namespace std;

int main()
{
    int A = 1;
    int B = 2;
    int C = 2;  // NOLINT(misc-const-correctness): declared as A and B are

    // endl puts the newline and flushes, so a failed write has already set
    // cout's error state here, and errno still holds the system's reason.
    cout << A++ + B++ + C << endl;  // NOLINT(performance-avoid-endl): the flush is the point
    if (!cout) {
        const int write_error = errno;
        // cerr is unbuffered: each insertion is a write(2) of its own, and
        // runs sharing one stderr would interleave the pieces. So the whole
        // line is put together here, on the stack, and inserted once. A
        // reason too long for the buffer is cut short; the newline stays.
        constexpr string_view prefix = "main: cannot write standard output: ";
        constexpr size_t line_size = 256;  // glibc's longest reason is under 60 bytes
        const string_view reason = strerror(write_error);
        array<char, line_size> line{};
        size_t length = prefix.copy(line.data(), prefix.size());
        length += reason.copy(&line.at(length), line.size() - 1 - length);
        line.at(length++) = '\n';
        cerr.write(line.data(), static_cast<streamsize>(length));
        return 1;
    }
    return 0;
}
