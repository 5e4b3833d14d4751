#include "gateway/Admission.hpp"

#include <algorithm>

namespace plr::gateway {

bool fits(std::size_t cost, const Holdings& others) {
    const std::size_t all = others.underWay + others.keptAside + others.inLine;
    return all == others.keptAside || all + cost <= maxHeldBytes;
}

void AdmissionLine::insertInOrder(std::uint64_t id) {
    line_.insert(std::find_if(line_.begin(), line_.end(), [id](std::uint64_t other) { return other > id; }), id);
}

void AdmissionLine::admit(Holdings held, const std::function<std::optional<Candidate>(std::uint64_t)>& candidate,
                          const std::function<void(std::uint64_t)>& admit) {
    while (!line_.empty()) {
        const std::uint64_t id = line_.front();
        const auto waiting = candidate(id);
        if (!waiting) {
            line_.pop_front();
            continue;
        }
        Holdings others = held;
        others.inLine -= waiting->held;
        if (!fits(waiting->cost, others)) return;
        line_.pop_front();
        held.inLine -= waiting->held;
        held.underWay += waiting->cost;
        admit(id);
    }
}

} // namespace plr::gateway
