#include "platform/x11/screen.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <vector>

#include "desktop/image.h"
#include "desktop/screen.h"
#include "platform/x11/connection.h"

namespace wendaro::platform::x11 {

namespace {

// A shared memory segment attached to the server and to us.
struct Segment {
    xcb_shm_seg_t id = 0;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

}  // namespace

struct Screen::State {
    Connection connection;
    std::atomic<bool> shm{false};
    std::mutex mu;
    std::vector<Segment> free;                // under mu
    std::vector<desktop::RGBAImage> frames;  // under mu: pixel memory of earlier frames

    // Frames kept for reuse: one per capture running at once, up to this.
    static constexpr std::size_t kMaxKeptFrames = 4;

    xcb_connection_t* conn() const { return connection.get(); }

    ~State() {
        for (const auto& s : free) release(s);
        xcb_flush(conn());
    }

    void release(const Segment& s) const {
        xcb_shm_detach(conn(), s.id);
        ::shmdt(s.data);
    }

    // A segment of at least size bytes, from the pool or new; an Error when
    // the server refuses shared memory.
    Result<Segment> take(std::size_t size) {
        {
            std::lock_guard lock(mu);
            // Segments for a smaller screen than today's are of no more use.
            std::erase_if(free, [&](const Segment& s) {
                if (s.size < size) release(s);
                return s.size < size;
            });
            if (!free.empty()) {
                Segment s = free.back();
                free.pop_back();
                return s;
            }
        }
        const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return fail(errnoError("shmget", errno));
        void* data = ::shmat(id, nullptr, 0);
        if (data == reinterpret_cast<void*>(-1)) {
            const int err = errno;
            ::shmctl(id, IPC_RMID, nullptr);
            return fail(errnoError("shmat", err));
        }
        Segment s{xcb_generate_id(conn()), static_cast<std::uint8_t*>(data), size};
        Owned<xcb_generic_error_t> refused(xcb_request_check(conn(), xcb_shm_attach_checked(conn(), s.id, id, 0)));
        // Both sides are attached (or the server never will be): the
        // segment goes away with the last detach.
        ::shmctl(id, IPC_RMID, nullptr);
        if (refused) {
            ::shmdt(data);
            return fail(xcbError("ShmAttach", *refused));
        }
        return s;
    }

    void give(Segment s) {
        std::lock_guard lock(mu);
        free.push_back(s);
    }

    desktop::RGBAImage takeFrame() {
        std::lock_guard lock(mu);
        if (frames.empty()) return {};
        desktop::RGBAImage f = std::move(frames.back());
        frames.pop_back();
        return f;
    }
    void giveFrame(desktop::RGBAImage f) {
        std::lock_guard lock(mu);
        if (frames.size() < kMaxKeptFrames) frames.push_back(std::move(f));
    }
};

Result<std::unique_ptr<Screen>> Screen::Open(const std::string& display) {
    auto connection = Connect(display);
    if (!connection) return fail(connection.error());
    xcb_connection_t* c = connection->get();
    auto xfixes = initXFixes(c);
    if (!xfixes) return fail(xfixes.error());

    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::uint8_t depth = connection->screen->root_depth;
    int bits = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
        if (it.data->depth == depth) bits = it.data->bits_per_pixel;
    if (bits != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || depth < 24)
        return fail(fmt::format("unsupported screen format: depth {}, {} bits per pixel", depth, bits));

    auto state = std::make_unique<State>();
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    state->shm = shm && shm->present;
    state->connection = std::move(*connection);
    return std::unique_ptr<Screen>(new Screen(std::move(state)));
}

Screen::Screen(std::unique_ptr<State> state) : state_(std::move(state)) {}
Screen::~Screen() = default;

bool Screen::SharedMemory() const { return state_->shm; }

Result<ScreenDims> Screen::ScreenSize() {
    auto bounds = desktopBounds(state_->connection);
    if (!bounds) return fail(bounds.error());
    return ScreenDims{bounds->width, bounds->height};
}

Result<ScreenFrame> Screen::CaptureScreenJPEG(int maxWidth, int quality) {
    xcb_connection_t* c = state_->conn();
    const xcb_window_t root = state_->connection.root;
    auto bounds = desktopBounds(state_->connection);
    if (!bounds) return fail(bounds.error());
    const Bounds b = *bounds;
    const auto size = static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height) * 4;
    const auto x = static_cast<std::int16_t>(b.x), y = static_cast<std::int16_t>(b.y);
    const auto w = static_cast<std::uint16_t>(b.width), h = static_cast<std::uint16_t>(b.height);
    const auto frame = desktop::ScaleScreenSize(b.width, b.height, maxWidth);

    // The cursor is asked for with the picture, so both show one moment.
    const auto cursorCookie = xcb_xfixes_get_cursor_image(c);
    desktop::RGBAImage scaled;
    if (state_->shm) {
        auto segment = state_->take(size);
        if (!segment) {
            // Refused once, refused for good: the server is elsewhere.
            state_->shm = false;
        } else {
            auto reply = takeReply("ShmGetImage",
                                   xcb_shm_get_image_reply(c,
                                                           xcb_shm_get_image(c, root, x, y, w, h, ~0u,
                                                                             XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0),
                                                           nullptr),
                                   nullptr);
            if (reply)
                scaled = desktop::ScaleBGRAtoRGBA(segment->data, size, b.width, b.height, frame.width,
                                                  state_->takeFrame());
            state_->give(*segment);
            if (!reply) return fail(reply.error());
        }
    }
    if (scaled.empty()) {
        auto reply = takeReply(
            "GetImage",
            xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, w, h, ~0u), nullptr),
            nullptr);
        if (!reply) return fail(reply.error());
        scaled = desktop::ScaleBGRAtoRGBA(xcb_get_image_data(reply->get()),
                                          static_cast<std::size_t>(xcb_get_image_data_length(reply->get())), b.width,
                                          b.height, frame.width, state_->takeFrame());
    }

    xcb_generic_error_t* error = nullptr;
    Owned<xcb_xfixes_get_cursor_image_reply_t> cursor(xcb_xfixes_get_cursor_image_reply(c, cursorCookie, &error));
    Owned<xcb_generic_error_t> cursorError(error);
    if (cursor) {
        const auto rect = desktop::CursorPlacement(cursor->x - b.x, cursor->y - b.y, cursor->xhot, cursor->yhot,
                                                   cursor->width, cursor->height, b.width, b.height, scaled.width,
                                                   scaled.height);
        desktop::PaintCursor(scaled, rect, xcb_xfixes_get_cursor_image_cursor_image(cursor.get()), cursor->width,
                             cursor->height);
    }
    auto jpeg = desktop::EncodeJPEG(scaled, desktop::captureQuality(quality));
    const int width = scaled.width, height = scaled.height;
    state_->giveFrame(std::move(scaled));
    if (!jpeg) return fail(jpeg.error());
    return ScreenFrame{std::move(*jpeg), width, height, b.width, b.height};
}

}  // namespace wendaro::platform::x11
