#include "node/transfers.h"

namespace wendaro::node {

json::Value toJSON(const TransferView& t) { return json::writeRecord(t); }

Transfers::Handle::~Handle() {
    MutexLock lock(owner_->mu_);
    owner_->entries_.erase(it_);
}

std::unique_ptr<Transfers::Handle> Transfers::Start(std::string name, std::optional<std::uint64_t> total) {
    MutexLock lock(mu_);
    auto& entry = entries_.emplace_back();
    entry.name = std::move(name);
    entry.total = total;
    return std::make_unique<Handle>(*this, std::prev(entries_.end()));
}

std::vector<TransferView> Transfers::Running() const {
    MutexLock lock(mu_);
    std::vector<TransferView> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back({e.name, e.bytes.load(std::memory_order_relaxed), e.total});
    return out;
}

}  // namespace wendaro::node
