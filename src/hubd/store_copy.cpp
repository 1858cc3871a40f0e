#include "hubd/store.h"

namespace wendaro::hubd {

Result<CopyCounts> CopyStore(Store& from, Store& to, std::int64_t nowMs) {
    auto snap = from.Snapshot();
    if (!snap) return fail(snap.error().wrap("read"));
    CopyCounts counts;
    std::string chunk;  // the one chunk in memory
    auto dropStaged = [&] {
        for (const auto& r : snap->releases) (void)to.DropStagedRelease(r.release.name);
    };
    for (const auto& r : snap->releases) {
        const std::string& name = r.release.name;
        if (auto st = to.StageRelease(name, nowMs); !st) {
            dropStaged();
            if (st.error().is(ErrorKind::exists))
                return fail(ErrorKind::exists, "copy: the store is not empty: it holds release " + name);
            return fail(st.error().wrap("copy release " + name));
        }
        for (const auto& f : r.files) {
            for (std::int64_t i = 0; i < ReleaseChunks(f.size); ++i) {
                auto st = from.ReadReleaseChunk(name, f.path, i, chunk);
                if (st) st = to.AddReleaseChunk(name, f.path, i, chunk, nowMs);
                if (!st) {
                    dropStaged();
                    return fail(st.error().wrap("copy release " + name + ": " + f.path));
                }
                counts.chunks++;
            }
        }
    }
    if (auto st = to.Restore(*snap); !st) {
        dropStaged();
        return fail(st.error().wrap("copy"));
    }
    counts.snapshot = std::move(*snap);
    return counts;
}

}  // namespace wendaro::hubd
