#include "hubd/store.h"

#include <algorithm>

namespace wendaro::hubd {

Result<CopyCounts> CopyStore(Store& from, Store& to, std::int64_t nowMs) {
    auto snap = from.Snapshot();
    if (!snap) return fail(snap.error().wrap("read"));
    CopyCounts counts;
    std::string chunk(static_cast<std::size_t>(kReleaseChunkBytes), '\0');  // the one chunk in memory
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
                const std::int64_t offset = i * kReleaseChunkBytes;
                const auto want = static_cast<std::size_t>(std::min(kReleaseChunkBytes, f.size - offset));
                Status st;
                if (auto n = from.ReadReleaseFile(name, f.path, offset, chunk.data(), want); !n)
                    st = fail(n.error());
                else if (*n != want)
                    st = fail(ErrorKind::io, "chunk " + std::to_string(i) + " is not whole");
                else
                    st = to.AddReleaseChunk(name, f.path, i, std::string_view(chunk).substr(0, want), nowMs);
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
