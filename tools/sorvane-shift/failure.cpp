/*
 * Turns error texts from libraries and the C runtime into clauses that can follow a colon in a
 * one-line message; systemError() sends strerror's text through the same clean-up.
 */
#include "failure.h"

#include <cstring>

namespace shift {

std::string plainReason(std::string message)
{
    for (const std::string prefix : {"System error : ", "Error : "})
        if (message.compare(0, prefix.size(), prefix) == 0)
            message.erase(0, prefix.size());
    // Mixed endings go as well: "failed. \n" becomes "failed".
    while (!message.empty() && (message.back() == '.' || message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    // Every message is one line.
    for (char& c : message)
        if (c == '\n')
            c = ' ';
    // The size test guards message[1], so a one-letter message keeps its case.
    if (message.size() >= 2 && message[0] >= 'A' && message[0] <= 'Z' && !(message[1] >= 'A' && message[1] <= 'Z'))
        message[0] = static_cast<char>(message[0] - 'A' + 'a');
    return message;
}

std::string systemError(int error) { return plainReason(std::strerror(error)); }

}  // namespace shift
