// Contract faults: how the cipher core reports a broken precondition.
//
// The core returns no error values. A caller that breaks a precondition (spans of unequal
// length, a partial block where whole blocks are needed, a CTR offset of 16 or more, an index
// outside a buffer) gets a ContractFault thrown before anything is written past a buffer.
// The binding layer validates every such condition first, so Python input never reaches one.
#pragma once

#include <cstddef>
#include <exception>

#include "platform.hpp"

namespace kestrine {

class ContractFault final : public std::exception {
public:
    // The message is formatted into the object itself so that raising a fault allocates
    // nothing beyond the exception object.
    KESTRINE_PRINTF_FORMAT(2, 3) explicit ContractFault(const char* format, ...) noexcept;
    const char* what() const noexcept override { return message_; }

private:
    char message_[128];
};

// Throws ContractFault with the formatted message when the condition does not hold.
#define KESTRINE_REQUIRE(condition, ...)                  \
    do {                                                  \
        if (!(condition)) [[unlikely]]                    \
            throw ::kestrine::ContractFault(__VA_ARGS__); \
    } while (0)

}  // namespace kestrine
