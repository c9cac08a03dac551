// The one way the tool reports an error: a plain sentence (without the
// program name, which main() adds) and the exit status to end with.
#ifndef SORVANE_SHIFT_FAILURE_H
#define SORVANE_SHIFT_FAILURE_H

#include <stdexcept>
#include <string>

namespace shift {

// Exit statuses: 0 success, 1 a file could not be read, written or
// processed, 2 the command line is wrong.
enum ExitStatus { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message, int status = kExitFailure)
        : std::runtime_error(message), status_(status)
    {}
    int status() const { return status_; }

private:
    int status_;
};

// 'name' in single quotes, as every message quotes file names and values.
inline std::string quoted(const std::string& name) { return "'" + name + "'"; }

// A reason as the messages give it, after "cannot write 'x': ": without a
// "Error : " or "System error : " prefix or a final period, and with a
// lower-case first letter unless the first word is an acronym ("MPEG-1 ...").
std::string plainReason(std::string message);

// strerror(error) as a plain reason: "no space left on device".
std::string systemError(int error);

}  // namespace shift

#endif
