#include "contract.hpp"

#include <cstdarg>
#include <cstdio>

namespace kestrine {

ContractFault::ContractFault(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message_, sizeof message_, format, args);
    va_end(args);
}

}  // namespace kestrine
