#include "platform/x11/selection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "core/strings.h"
#include "desktop/png.h"
#include "desktop/selection_formats.h"

namespace wendaro::platform::x11 {

namespace {

constexpr std::uint32_t kWholeProperty = 0xFFFFFFFFu / 4;  // in 32-bit units

// Whether an event was generated after the request with this sequence number
// reached the server (events carry the low 16 bits of the last request the
// server had processed for us).
bool notBefore(std::uint16_t eventSequence, unsigned int requestSequence) {
    return static_cast<std::int16_t>(eventSequence - static_cast<std::uint16_t>(requestSequence)) >= 0;
}

desktop::RawError rawError(desktop::RawStep step, Error cause) { return {step, std::move(cause)}; }

}  // namespace

Result<std::shared_ptr<Selection>> Selection::Open(const std::string& display) {
    auto connection = Connect(display);
    if (!connection) return fail(connection.error());
    xcb_connection_t* c = connection->get();
    auto xfixesEvent = initXFixes(c);
    if (!xfixesEvent) return fail(xfixesEvent.error());

    const auto a = internAtoms(c, {"CLIPBOARD", "TARGETS", "TIMESTAMP", "INCR", "UTF8_STRING",
                                   "text/plain;charset=utf-8", "image/png", "image/bmp", "text/uri-list",
                                   "x-special/gnome-copied-files", "VELKARO_SELECTION", "VELKARO_TIME",
                                   "CLIPBOARD_MANAGER", "SAVE_TARGETS", "MULTIPLE", "ATOM_PAIR"});
    if (std::find(a.begin(), a.end(), XCB_NONE) != a.end()) return fail(Error(ErrorKind::io, "InternAtom: no reply"));
    const Atoms atoms{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14],
                      a[15]};

    posix::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return fail(errnoError("eventfd", errno));

    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    auto created = xcb_request_check(
        c, xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window, connection->root, -1, -1, 1, 1, 0,
                                     XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                                     XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values));
    if (created) return fail(xcbError("CreateWindow", *Owned<xcb_generic_error_t>(created)));
    xcb_xfixes_select_selection_input(c, window, atoms.clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(c);
    return std::shared_ptr<Selection>(
        new Selection(std::move(*connection), atoms, window, *xfixesEvent, std::move(wake)));
}

Selection::Selection(Connection connection, Atoms atoms, xcb_window_t window, std::uint8_t xfixesEvent,
                     posix::UniqueFd wake)
    : connection_(std::move(connection)),
      atoms_(atoms),
      window_(window),
      xfixesEvent_(xfixesEvent),
      wake_(std::move(wake)),
      thread_([this] { run(); }) {}

Selection::~Selection() {
    stopping_ = true;
    std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    xcb_destroy_window(conn(), window_);
    xcb_flush(conn());
}

// ------------------------------------------------------------ events

void Selection::run() {
    const int fd = xcb_get_file_descriptor(conn());
    while (!stopping_) {
        drain();
        expireTransfers();
        int timeout = -1;
        {
            std::lock_guard lock(eventsMu_);
            for (const auto& t : outgoing_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.deadline - Clock::now()).count();
                timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                                      : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
            }
        }
        {
            std::lock_guard lock(mu_);
            if (broken_) return;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[1].revents) {
            std::uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof count);
        }
    }
}

void Selection::drain() {
    std::lock_guard lock(eventsMu_);
    while (Owned<xcb_generic_event_t> event{xcb_poll_for_event(conn())}) handle(*event);
    if (xcb_connection_has_error(conn())) {
        std::lock_guard state(mu_);
        broken_ = true;
        mail_.notify_all();
    }
}

void Selection::handle(const xcb_generic_event_t& event) {
    const std::uint8_t type = event.response_type & 0x7F;
    if (type == XCB_SELECTION_REQUEST) {
        onSelectionRequest(reinterpret_cast<const xcb_selection_request_event_t&>(event));
    } else if (type == XCB_PROPERTY_NOTIFY) {
        onPropertyNotify(reinterpret_cast<const xcb_property_notify_event_t&>(event));
    } else if (type == XCB_SELECTION_NOTIFY) {
        const auto& note = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
        if (note.requestor != window_) return;
        std::lock_guard lock(mu_);
        selectionNotes_.push_back(note);
        mail_.notify_all();
    } else if (type == XCB_SELECTION_CLEAR) {
        const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
        if (clear.selection != atoms_.clipboard) return;
        std::lock_guard lock(mu_);
        if (clear.time == XCB_CURRENT_TIME || clear.time >= ownTime_) owned_.reset();
        mail_.notify_all();
    } else if (type == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto& change = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
        if (change.selection != atoms_.clipboard) return;
        std::lock_guard lock(mu_);
        // Our own ownership was counted when we took it; while we own the
        // selection, a notice can only be older than our ownership (another
        // client taking it over clears us first).
        if (change.owner == window_ || owned_) return;
        ++seq_;
    }
    // Errors of requests nobody waits for (a requestor window that vanished
    // mid-transfer) need no handling: the transfer runs into its deadline.
}

void Selection::onSelectionRequest(const xcb_selection_request_event_t& request) {
    xcb_selection_notify_event_t answer{};
    answer.response_type = XCB_SELECTION_NOTIFY;
    answer.time = request.time;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.property = XCB_NONE;
    // Clients from before ICCCM 2 name no property: the target stands in.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    std::shared_ptr<Offer> offer;
    xcb_timestamp_t ownTime = XCB_CURRENT_TIME;
    {
        std::lock_guard lock(mu_);
        offer = owned_;
        ownTime = ownTime_;
    }
    if (offer && request.selection == atoms_.clipboard &&
        (request.time == XCB_CURRENT_TIME || request.time >= ownTime) &&
        serve(*offer, ownTime, request.requestor, property, request.target))
        answer.property = property;
    xcb_send_event(conn(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&answer));
    xcb_flush(conn());
}

std::vector<xcb_atom_t> Selection::targetsOf(const Offer& offer) const {
    std::vector<xcb_atom_t> list{atoms_.targets, atoms_.timestamp, atoms_.multiple};
    switch (offer.type) {
        case desktop::ContentText: list.insert(list.end(), {atoms_.utf8, atoms_.textPlain, XCB_ATOM_STRING}); break;
        case desktop::ContentImage: list.insert(list.end(), {atoms_.png, atoms_.bmp}); break;
        case desktop::ContentFiles: list.insert(list.end(), {atoms_.uriList, atoms_.gnomeFiles}); break;
        case desktop::ContentNone: break;
    }
    return list;
}

std::shared_ptr<const std::string> Selection::formOf(Offer& offer, xcb_atom_t target) {
    if (auto it = offer.forms.find(target); it != offer.forms.end()) return it->second;
    std::optional<std::string> form;
    if (offer.type == desktop::ContentText) {
        if (target == atoms_.utf8 || target == atoms_.textPlain) form = offer.text;
        if (target == XCB_ATOM_STRING) form = desktop::UTF8ToLatin1(offer.text);
    } else if (offer.type == desktop::ContentImage) {
        Result<std::string> image = fail("not an image target");
        if (target == atoms_.png) image = desktop::PNGFromDIB(offer.dib);
        if (target == atoms_.bmp) image = desktop::BMPFromDIB(offer.dib);
        if (image) form = std::move(*image);
    } else if (offer.type == desktop::ContentFiles) {
        if (target == atoms_.uriList) form = desktop::BuildURIList(offer.files);
        if (target == atoms_.gnomeFiles) form = desktop::BuildGnomeCopiedFiles(offer.files);
    }
    if (!form) return nullptr;
    auto made = std::make_shared<const std::string>(std::move(*form));
    offer.forms.emplace(target, made);
    return made;
}

bool Selection::serve(Offer& offer, xcb_timestamp_t ownTime, xcb_window_t requestor, xcb_atom_t property,
                      xcb_atom_t target) {
    xcb_connection_t* c = conn();
    if (target == atoms_.targets) {
        const auto list = targetsOf(offer);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
        return true;
    }
    if (target == atoms_.timestamp) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &ownTime);
        return true;
    }
    if (target == atoms_.multiple) return serveMultiple(offer, ownTime, requestor, property);
    auto data = formOf(offer, target);
    if (!data) return false;
    // Each target is its own type, as clients expect (UTF8_STRING, STRING,
    // image/png, ...).
    if (data->size() <= kIncrChunk) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, target, 8,
                            static_cast<std::uint32_t>(data->size()), data->data());
        return true;
    }
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), 0xFFFFFFFFu));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    outgoing_.push_back({requestor, property, target, std::move(data), 0, Clock::now() + kChunkTimeout});
    return true;
}

bool Selection::serveMultiple(Offer& offer, xcb_timestamp_t ownTime, xcb_window_t requestor, xcb_atom_t property) {
    // ICCCM: the property holds (target, property) pairs; each is served in
    // turn, and a pair we cannot serve gets None for its property.
    const auto cookie = xcb_get_property(conn(), 0, requestor, property, atoms_.atomPair, 0, kWholeProperty);
    auto reply = takeReply("GetProperty", xcb_get_property_reply(conn(), cookie, nullptr), nullptr);
    if (!reply || (*reply)->format != 32) return false;
    const auto* raw = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply->get()));
    std::vector<xcb_atom_t> pairs(raw, raw + (*reply)->value_len / 2 * 2);
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        const bool served = pairs[i] != atoms_.multiple && pairs[i + 1] != XCB_NONE &&
                            serve(offer, ownTime, requestor, pairs[i + 1], pairs[i]);
        if (!served) pairs[i + 1] = XCB_NONE;
    }
    xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, requestor, property, atoms_.atomPair, 32,
                        static_cast<std::uint32_t>(pairs.size()), pairs.data());
    return true;
}

void Selection::onPropertyNotify(const xcb_property_notify_event_t& event) {
    if (event.window == window_) {
        if (event.state != XCB_PROPERTY_NEW_VALUE) return;
        if (event.atom != atoms_.transfer && event.atom != atoms_.timeProbe) return;
        std::lock_guard lock(mu_);
        propertyNotes_.push_back({event.atom, event.sequence, event.time});
        mail_.notify_all();
        return;
    }
    if (event.state != XCB_PROPERTY_DELETE) return;
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& t) {
        return t.requestor == event.window && t.property == event.atom;
    });
    if (it != outgoing_.end()) sendChunk(it);
}

void Selection::sendChunk(std::vector<Outgoing>::iterator t) {
    const std::size_t n = std::min(kIncrChunk, t->data->size() - t->offset);
    // The empty chunk after the last one ends the transfer.
    xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, t->requestor, t->property, t->type, 8,
                        static_cast<std::uint32_t>(n), t->data->data() + t->offset);
    if (n == 0) {
        finishTransfer(t);
    } else {
        t->offset += n;
        t->deadline = Clock::now() + kChunkTimeout;
    }
    xcb_flush(conn());
}

void Selection::finishTransfer(std::vector<Outgoing>::iterator t) {
    const xcb_window_t requestor = t->requestor;
    outgoing_.erase(t);
    const bool more = std::any_of(outgoing_.begin(), outgoing_.end(),
                                  [&](const Outgoing& o) { return o.requestor == requestor; });
    if (more) return;
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(conn(), requestor, XCB_CW_EVENT_MASK, &none);
}

void Selection::expireTransfers() {
    std::lock_guard lock(eventsMu_);
    const auto now = Clock::now();
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
        if (it->deadline > now) {
            ++it;
            continue;
        }
        finishTransfer(it);
        it = outgoing_.begin();
    }
    xcb_flush(conn());
}

// ------------------------------------------------------------ requests

template <class Take>
bool Selection::waitMail(Clock::time_point deadline, Take take) {
    std::unique_lock lock(mu_);
    return mail_.wait_until(lock, deadline, [&] { return broken_ || take(); }) && !broken_;
}

Result<xcb_timestamp_t> Selection::serverTime() {
    // ICCCM: a zero-length append to a property of our own window, whose
    // PropertyNotify carries the server's time.
    const auto cookie = xcb_change_property(conn(), XCB_PROP_MODE_APPEND, window_, atoms_.timeProbe,
                                            XCB_ATOM_INTEGER, 32, 0, nullptr);
    xcb_flush(conn());
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    const bool got = waitMail(Clock::now() + kTimestampTimeout, [&] {
        for (auto it = propertyNotes_.begin(); it != propertyNotes_.end(); ++it) {
            if (it->atom != atoms_.timeProbe || !notBefore(it->sequence, cookie.sequence)) continue;
            time = it->time;
            propertyNotes_.erase(propertyNotes_.begin(), it + 1);
            return true;
        }
        return false;
    });
    if (!got) return fail(Error(ErrorKind::deadline, "no timestamp from the X server"));
    return time;
}

Result<Selection::Property> Selection::takeProperty() {
    const auto cookie = xcb_get_property(conn(), 1, window_, atoms_.transfer, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                         kWholeProperty);
    auto reply = takeReply("GetProperty", xcb_get_property_reply(conn(), cookie, nullptr), nullptr);
    drain();
    if (!reply) return fail(reply.error());
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply->get()));
    const int length = xcb_get_property_value_length(reply->get());
    return Property{std::string(bytes, static_cast<std::size_t>(std::max(length, 0))), (*reply)->type,
                    cookie.sequence};
}

Result<std::string> Selection::fetch(xcb_atom_t target) {
    {
        std::lock_guard lock(mu_);
        selectionNotes_.clear();
        propertyNotes_.clear();
    }
    const auto cookie = xcb_convert_selection(conn(), window_, atoms_.clipboard, target, atoms_.transfer,
                                              XCB_CURRENT_TIME);
    xcb_flush(conn());
    xcb_atom_t answered = XCB_NONE;
    const bool got = waitMail(Clock::now() + kOwnerAnswerTimeout, [&] {
        for (const auto& note : selectionNotes_) {
            if (note.target != target || !notBefore(note.sequence, cookie.sequence)) continue;
            answered = note.property;
            selectionNotes_.clear();
            return true;
        }
        return false;
    });
    if (!got) return fail(Error(ErrorKind::deadline, "the clipboard owner did not answer"));
    if (answered == XCB_NONE) return fail("the clipboard owner refused the request");
    auto first = takeProperty();
    if (!first) return fail(first.error());
    if (first->type == atoms_.incr) return readIncrementally(first->sequence);
    return std::move(first->value);
}

Result<std::string> Selection::readIncrementally(unsigned int afterSequence) {
    std::string data;
    for (;;) {
        const bool got = waitMail(Clock::now() + kChunkTimeout, [&] {
            for (auto it = propertyNotes_.begin(); it != propertyNotes_.end(); ++it) {
                if (it->atom != atoms_.transfer || !notBefore(it->sequence, afterSequence)) continue;
                propertyNotes_.erase(propertyNotes_.begin(), it + 1);
                return true;
            }
            return false;
        });
        if (!got) return fail(Error(ErrorKind::deadline, "the clipboard owner stopped sending"));
        auto part = takeProperty();
        if (!part) return fail(part.error());
        if (part->value.empty()) return data;
        if (data.size() + part->value.size() > kMaxTransfer)
            return fail(Error(ErrorKind::invalidInput, fmt::format("clipboard content over {} bytes", kMaxTransfer)));
        data += part->value;
        afterSequence = part->sequence;
    }
}

const std::vector<xcb_atom_t>& Selection::ownerTargets() {
    if (bracket_.targets) return *bracket_.targets;
    std::vector<xcb_atom_t> list;
    if (auto data = fetch(atoms_.targets)) {
        list.resize(data->size() / sizeof(xcb_atom_t));
        std::memcpy(list.data(), data->data(), list.size() * sizeof(xcb_atom_t));
    }
    bracket_.targets = std::move(list);
    return *bracket_.targets;
}

bool Selection::offered(xcb_atom_t target) {
    const auto& list = ownerTargets();
    return std::find(list.begin(), list.end(), target) != list.end();
}

Status Selection::own(std::shared_ptr<Offer> offer) {
    auto time = serverTime();
    if (!time) return fail(time.error());
    {
        std::lock_guard lock(mu_);
        owned_ = offer;
        ownTime_ = *time;
        ++seq_;
    }
    xcb_set_selection_owner(conn(), window_, atoms_.clipboard, *time);
    auto owner = clipboardOwner();
    if (!owner) return fail(owner.error());
    if (*owner == window_) return {};
    std::lock_guard lock(mu_);
    if (owned_ == offer) owned_.reset();
    return fail("another client kept the clipboard");
}

Result<std::optional<std::string>> Selection::ownedText() {
    std::lock_guard lock(mu_);
    if (!owned_) return std::nullopt;
    if (owned_->type != desktop::ContentText) return fail(Error(ErrorKind::invalidInput, "the clipboard holds no text"));
    return owned_->text;
}

Result<bool> Selection::saveToManager() {
    const auto ownerCookie = xcb_get_selection_owner(conn(), atoms_.clipboardManager);
    auto manager = takeReply("GetSelectionOwner", xcb_get_selection_owner_reply(conn(), ownerCookie, nullptr), nullptr);
    drain();
    if (!manager) return fail(manager.error());
    if ((*manager)->owner == XCB_NONE) return false;
    {
        std::lock_guard lock(mu_);
        selectionNotes_.clear();
    }
    const auto cookie = xcb_convert_selection(conn(), window_, atoms_.clipboardManager, atoms_.saveTargets,
                                              atoms_.transfer, XCB_CURRENT_TIME);
    xcb_flush(conn());
    xcb_atom_t answered = XCB_NONE;
    const bool got = waitMail(Clock::now() + kManagerSaveTimeout, [&] {
        for (const auto& note : selectionNotes_) {
            if (note.selection != atoms_.clipboardManager || !notBefore(note.sequence, cookie.sequence)) continue;
            answered = note.property;
            selectionNotes_.clear();
            return true;
        }
        return false;
    });
    if (!got) return fail(Error(ErrorKind::deadline, "the clipboard manager did not answer"));
    if (answered == XCB_NONE) return fail("the clipboard manager refused the content");
    return true;
}

Status Selection::waitUntilTaken(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto taken = [&] { return broken_ || !owned_; };
    if (!deadline) {
        mail_.wait(lock, taken);
    } else if (!mail_.wait_until(lock, *deadline, taken)) {
        return fail(Error(ErrorKind::deadline, "nobody took the clipboard over"));
    }
    if (broken_) return fail(Error(ErrorKind::io, "the X connection broke"));
    return {};
}

// ------------------------------------------------------------ RawClipboard

Result<xcb_window_t> Selection::clipboardOwner() {
    const auto cookie = xcb_get_selection_owner(conn(), atoms_.clipboard);
    auto reply = takeReply("GetSelectionOwner", xcb_get_selection_owner_reply(conn(), cookie, nullptr), nullptr);
    drain();
    if (!reply) return fail(reply.error());
    return (*reply)->owner;
}

bool Selection::open() {
    // The owner's reply comes after every event the server sent before it,
    // so once those are handled the sequence number is up to date.
    auto owner = clipboardOwner();
    bracket_ = Bracket{};
    bracket_.owner = owner ? *owner : XCB_NONE;
    std::lock_guard lock(mu_);
    if (bracket_.owner == window_) bracket_.own = owned_;
    return true;
}

void Selection::close() {
    // A bracket that only emptied the clipboard, or whose write failed,
    // leaves it owned and empty.
    if (bracket_.pending && (*bracket_.pending)->type == desktop::ContentNone) (void)own(*bracket_.pending);
    bracket_ = Bracket{};
}

std::uint32_t Selection::sequenceNumber() { return seq_.load(); }

bool Selection::isFormatAvailable(unsigned format) {
    if (bracket_.own) {
        const auto type = bracket_.own->type;
        return (format == desktop::kFormatHDrop && type == desktop::ContentFiles) ||
               (format == desktop::kFormatDIB && type == desktop::ContentImage) ||
               (format == desktop::kFormatUnicodeText && type == desktop::ContentText);
    }
    if (bracket_.owner == XCB_NONE) return false;
    switch (format) {
        case desktop::kFormatHDrop: return offered(atoms_.uriList) || offered(atoms_.gnomeFiles);
        case desktop::kFormatDIB: return offered(atoms_.png) || offered(atoms_.bmp);
        case desktop::kFormatUnicodeText:
            // An owner that lists no targets may still hand out text.
            return ownerTargets().empty() || offered(atoms_.utf8) || offered(atoms_.textPlain) ||
                   offered(XCB_ATOM_STRING);
        default: return false;
    }
}

desktop::RawResult<std::string> Selection::getData(unsigned format) {
    if (bracket_.own && format == desktop::kFormatDIB) return bracket_.own->dib;
    if (bracket_.own && format == desktop::kFormatUnicodeText) return desktop::encodeUTF16Z(bracket_.own->text);
    // The owner's forms in order of preference, each turned into the block.
    using Convert = Result<std::string> (*)(std::string_view);
    std::vector<std::pair<xcb_atom_t, Convert>> forms;
    const bool listed = !ownerTargets().empty();
    if (format == desktop::kFormatDIB) {
        forms = {{atoms_.png, &desktop::DIBFromPNG}, {atoms_.bmp, &desktop::DIBFromBMP}};
    } else if (format == desktop::kFormatUnicodeText) {
        auto utf8 = [](std::string_view text) -> Result<std::string> { return desktop::encodeUTF16Z(text); };
        auto latin1 = [](std::string_view text) -> Result<std::string> {
            return desktop::encodeUTF16Z(desktop::Latin1ToUTF8(text));
        };
        forms = {{atoms_.utf8, utf8}, {atoms_.textPlain, utf8}, {XCB_ATOM_STRING, latin1}};
    }
    Error cause("format not on the clipboard");
    for (const auto& [target, convert] : forms) {
        // An owner that lists no targets is asked for the classic ones.
        if (listed ? !offered(target) : target == atoms_.textPlain || target == atoms_.png || target == atoms_.bmp)
            continue;
        auto data = fetch(target);
        auto block = data ? convert(*data) : fail(data.error());
        if (block) return std::move(*block);
        cause = block.error();
    }
    return std::unexpected(rawError(desktop::RawStep::GetData, cause));
}

desktop::RawResult<std::uint32_t> Selection::dropCount() {
    std::optional<std::vector<std::string>> paths;
    Error cause("format not on the clipboard");
    if (bracket_.own) paths = bracket_.own->files;
    using Parse = std::vector<std::string> (*)(std::string_view);
    const std::pair<xcb_atom_t, Parse> lists[] = {{atoms_.uriList, &desktop::ParseURIList},
                                                  {atoms_.gnomeFiles, &desktop::ParseGnomeCopiedFiles}};
    for (const auto& [target, parse] : lists) {
        if (paths || !offered(target)) continue;
        auto data = fetch(target);
        if (data)
            paths = parse(*data);
        else
            cause = data.error();
    }
    if (!paths) return std::unexpected(rawError(desktop::RawStep::GetData, cause));
    bracket_.drop.clear();
    for (const auto& p : *paths) bracket_.drop.push_back(utf8ToUTF16(p));
    return static_cast<std::uint32_t>(bracket_.drop.size());
}

std::uint32_t Selection::dropNameLength(std::uint32_t index) {
    return index < bracket_.drop.size() ? static_cast<std::uint32_t>(bracket_.drop[index].size()) : 0;
}

std::u16string Selection::dropName(std::uint32_t index, std::uint32_t bufferUnits) {
    if (index >= bracket_.drop.size() || bufferUnits == 0) return {};
    std::u16string name = bracket_.drop[index].substr(0, bufferUnits - 1);
    name.push_back(u'\0');
    return name;
}

desktop::RawResult<void> Selection::empty() {
    bracket_.pending = std::make_shared<Offer>();
    return {};
}

desktop::RawResult<void> Selection::setData(unsigned format, std::string_view bytes) {
    auto offer = std::make_shared<Offer>();
    if (format == desktop::kFormatUnicodeText) {
        offer->type = desktop::ContentText;
        offer->text = desktop::decodeUTF16Z(bytes);
    } else if (format == desktop::kFormatDIB) {
        offer->type = desktop::ContentImage;
        offer->dib = std::string(bytes);
    } else if (format == desktop::kFormatHDrop) {
        auto names = desktop::ParseHDrop(bytes);
        if (!names) return std::unexpected(rawError(desktop::RawStep::SetData, names.error()));
        offer->type = desktop::ContentFiles;
        for (const auto& n : *names) offer->files.push_back(utf16ToUTF8(n));
    } else {
        return std::unexpected(rawError(desktop::RawStep::SetData, Error("format not offered on X")));
    }
    if (auto st = own(offer); !st) {
        bracket_.pending = std::make_shared<Offer>();
        return std::unexpected(rawError(desktop::RawStep::SetData, st.error()));
    }
    bracket_.pending = offer;
    bracket_.own = offer;
    return {};
}

}  // namespace wendaro::platform::x11
