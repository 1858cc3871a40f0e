// The transfers running on this node that the console shows while they run
// (pulls into the receive folder): a name, the bytes moved so far and the
// total when the sender announced one. Thread-safe: a transfer counts its
// bytes in an atomic, the list's mutex guards only adding and removing.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/record_fields.h"

namespace wendaro::node {

struct TransferView {
    std::string name;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;  // unknown for a stream without a length: null
};

constexpr auto recordFields(std::type_identity<TransferView>) {
    using json::field;
    return json::fields(field("name", &TransferView::name), field("bytes", &TransferView::bytes),
                        field("total", &TransferView::total));
}
json::Value toJSON(const TransferView& t);

class Transfers {
    struct Entry {
        std::string name;
        std::optional<std::uint64_t> total;
        std::atomic<std::uint64_t> bytes{0};
    };

public:
    // Listed from Start until the handle is dropped. The handle may be used
    // on any one thread; it must not outlive the Transfers.
    class Handle {
    public:
        Handle(Transfers& owner, std::list<Entry>::iterator it) : owner_(&owner), it_(it) {}
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle();
        void add(std::uint64_t n) { it_->bytes.fetch_add(n, std::memory_order_relaxed); }

    private:
        Transfers* owner_;
        std::list<Entry>::iterator it_;
    };

    std::unique_ptr<Handle> Start(std::string name, std::optional<std::uint64_t> total);
    // The running transfers, oldest first.
    std::vector<TransferView> Running() const;

private:
    mutable Mutex mu_;
    std::list<Entry> entries_ GUARDED_BY(mu_);  // list: entries stay put while others come and go
};

}  // namespace wendaro::node
