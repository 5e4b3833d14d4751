#pragma once

#include "plr/Client/JSONWriter.hpp"
#include "plr/Client/RawJSON.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace plr {

// One Unix-domain stream connection per call: one compact JSON request line out, one reply
// line in. An absent gateway and a gateway error object are reported here (printErrorJSON,
// then ExitStatus{1}); other transport failures are raised as CLIError or JSON reader errors.
class UDSClient {
public:
    explicit UDSClient(std::string socketPath) : socketPath_(std::move(socketPath)) {}

    const std::string& socketPath() const { return socketPath_; }

    // The reply's "result": absent when the reply has none, a null JSON value for a null result.
    std::optional<JSON> call(std::string_view method, const std::optional<JSON>& params = std::nullopt) const;

    // The same exchange for commands that print a large result as it is: the reply is parsed in
    // place and never becomes a tree. Failures are reported exactly as call() reports them.
    RawResult callRaw(std::string_view method, const std::optional<JSON>& params = std::nullopt) const;

    // What a reply line's bytes mean once they have arrived: the reader's errors, a reply that
    // is not an object, a normalised gateway error (reported, then ExitStatus{1}), the result.
    static RawResult interpretReply(ReplyBuffer reply);

    // The bytes before the first newline read from `fd` (all of them at end of input); bytes
    // after the newline are not part of the reply.
    static ReplyBuffer readReplyLine(int fd);

private:
    ReplyBuffer exchange(std::string_view method, const std::optional<JSON>& params) const;
    ReplyBuffer sendAndReceive(const std::string& request) const;

    std::string socketPath_;
};

// The client every gateway command uses: the support directory (created on reading) plus
// "gateway.sock".
UDSClient gatewayClient();

// Raised when the reply is not a JSON object or array; the text is the reader's description.
class JSONReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace plr
