/*
 * Decides which waiting requests may start beside what the connections already hold. fits lets a
 * request through when it stays under maxHeldBytes, or whatever its cost when nothing is under
 * way. AdmissionLine::admit walks the line once, adding each admitted cost to its own copy of the
 * holdings, so later requests in the same pass see the earlier ones.
 */
#include "gateway/Admission.hpp"

#include <algorithm>

namespace plr::gateway {

bool fits(std::size_t cost, const Holdings& others) {
    // Example: 100 MiB under way, 40 MiB kept aside and a 30 MiB cost make 170 MiB, over 160 MiB,
    // so it waits; with nothing under way it goes, however much is kept aside.
    return others.underWay == 0 || others.underWay + others.keptAside + cost <= maxHeldBytes;
}

void AdmissionLine::insertInOrder(std::uint64_t id) {
    // Goes before the first larger id, so it lands after any equal one.
    line_.insert(std::find_if(line_.begin(), line_.end(), [id](std::uint64_t other) { return other > id; }), id);
}

void AdmissionLine::admit(Holdings held, const std::function<std::optional<std::size_t>(std::uint64_t)>& cost,
                          const std::function<void(std::uint64_t)>& admit,
                          const std::function<void(std::uint64_t)>& refuse) {
    for (auto it = line_.begin(); it != line_.end();) {
        const std::uint64_t id = *it;
        const auto needed = cost(id);
        if (!needed) {
            // A request that has gone just leaves the line; neither callback is called.
            it = line_.erase(it);
        } else if (*needed > maxHeldBytes) {
            it = line_.erase(it);
            refuse(id);
        } else if (fits(*needed, held)) {
            it = line_.erase(it);
            held.underWay += *needed;
            admit(id);
        } else {
            ++it;
        }
    }
}

} // namespace plr::gateway
