/*
 * Runs the status command: one "status" call to the gateway, with the reply printed as JSON.
 */
#include "plr/Inspection/Status.hpp"

#include "plr/Client/Printers.hpp"
#include "plr/Client/UDSClient.hpp"

namespace plr {

void Status::run() {
    const UDSClient client = gatewayClient();
    printJSON(client.call("status"));
}

} // namespace plr
