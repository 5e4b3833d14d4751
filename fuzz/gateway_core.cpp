// The protocol records decode any JSON without crashing, and what decodes re-encodes to text
// that decodes to the same record.
#include "GatewayCore/Protocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Decodes the JSON as Record and re-encodes it, skipping inputs either step rejects, then aborts
// if a second decode and encode dumps differently.
template <class Record>
void roundTrip(const nlohmann::json& json) {
    nlohmann::json encoded;
    try {
        encoded = Record::decode(json).encode();
    } catch (const GatewayCore::DecodingError&) {
        return;
    } catch (const GatewayCore::EncodingError&) {
        return;
    }
    // Nothing is caught here, so encoded output that fails to decode again escapes as an uncaught
    // throw.
    const nlohmann::json again = Record::decode(encoded).encode();
    if (again.dump() != encoded.dump()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // With exceptions off, malformed text yields a discarded value rather than a throw, so it is
    // skipped.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return 0;
    // Each record type gets the same parsed input.
    roundTrip<GatewayCore::AnyCodable>(json);
    roundTrip<GatewayCore::ErrorPayload>(json);
    roundTrip<GatewayCore::CLIRequest>(json);
    roundTrip<GatewayCore::GatewayCommand>(json);
    roundTrip<GatewayCore::CLIResponse>(json);
    roundTrip<GatewayCore::PermittedTab>(json);
    roundTrip<GatewayCore::ExtensionMessage>(json);
    return 0;
}
