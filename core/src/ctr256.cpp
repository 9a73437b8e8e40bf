#include "ctr256.hpp"

#include "contract.hpp"

namespace kestrine {

void ctr256_apply_span(std::span<const std::uint8_t>, const Aes256EncKey&, std::uint8_t (&)[CTR_COUNTER_SIZE],
                       std::uint8_t&, std::span<std::uint8_t>) {
    throw ContractFault("not built yet");
}

}  // namespace kestrine
