// The CLIPBOARD selection as the raw clipboard under desktop::Clipboard: a
// connection and an unmapped window of our own, and a thread that handles
// the connection's events. Reads ask the owner for a target and wait for its
// answer (INCR transfers included); writes take ownership with a server
// timestamp and keep the content in memory, served to whoever asks (TARGETS,
// TIMESTAMP, MULTIPLE, text, images as PNG or BMP, file lists; large data in
// INCR chunks) until another client takes the selection. XFixes reports every
// change of owner, which moves the sequence number; our own writes move it
// when they are made, so a write's number is the one later reads see.
//
// Threads: the RawClipboard calls come one at a time (desktop::Clipboard's
// lock) from any thread; sequenceNumber at any time. Events are handled
// under eventsMu_ by the event thread or by a caller right after a reply, so
// that events xcb read while waiting for that reply are not left unseen.
// Lock order: eventsMu_, then mu_. Every wait on another client has a
// deadline.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/clipboard.h"
#include "platform/posix/unique_fd.h"
#include "platform/x11/connection.h"

namespace wendaro::platform::x11 {

// How long the owner may take to answer a request, and each step of an INCR
// transfer in either direction.
inline constexpr std::chrono::milliseconds kOwnerAnswerTimeout{3000};
inline constexpr std::chrono::milliseconds kChunkTimeout{3000};
// How long a clipboard manager may take to save our content.
inline constexpr std::chrono::milliseconds kManagerSaveTimeout{3000};
// How long the server may take to report our own property change, which
// gives us a timestamp.
inline constexpr std::chrono::milliseconds kTimestampTimeout{1000};
// Data above this size goes out in INCR chunks of this size.
inline constexpr std::size_t kIncrChunk = 256 * 1024;
// The most one read takes from another client.
inline constexpr std::size_t kMaxTransfer = std::size_t{256} << 20;

class Selection final : public desktop::RawClipboard {
public:
    // Connects to the display and starts the event thread. Fails when the
    // display cannot be opened or lacks XFixes.
    static Result<std::shared_ptr<Selection>> Open(const std::string& display);
    // Ends the event thread and gives the selection up with the window.
    ~Selection() override;
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

    bool open() override;
    void close() override;
    std::uint32_t sequenceNumber() override;
    bool isFormatAvailable(unsigned format) override;
    desktop::RawResult<std::string> getData(unsigned format) override;
    desktop::RawResult<std::uint32_t> dropCount() override;
    std::uint32_t dropNameLength(std::uint32_t index) override;
    std::u16string dropName(std::uint32_t index, std::uint32_t bufferUnits) override;
    desktop::RawResult<void> empty() override;
    desktop::RawResult<void> setData(unsigned format, std::string_view bytes) override;

    // The text we offer while we own the selection; nothing while another
    // client owns it. Fails when what we own is not text.
    Result<std::optional<std::string>> ownedText();
    // Asks the clipboard manager, when one owns CLIPBOARD_MANAGER, to take a
    // copy of what we own (it asks us for our targets while this waits).
    // False without a manager; fails when the manager refuses or does not
    // answer within kManagerSaveTimeout.
    Result<bool> saveToManager();
    // Waits until another client has taken the selection from us, up to the
    // deadline when one is given. Fails on the deadline or when the
    // connection breaks.
    Status waitUntilTaken(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    using Clock = std::chrono::steady_clock;

    struct Atoms {
        xcb_atom_t clipboard, targets, timestamp, incr, utf8, textPlain, png, bmp, uriList, gnomeFiles, transfer,
            timeProbe, clipboardManager, saveTargets, multiple, atomPair;
    };
    // What we offer while we own the selection, with the forms made from it
    // so far (by target; under eventsMu_).
    struct Offer {
        desktop::ContentType type = desktop::ContentNone;
        std::string text;
        std::string dib;
        std::vector<std::string> files;
        std::map<xcb_atom_t, std::shared_ptr<const std::string>> forms;
    };
    // A PropertyNotify (new value) on our window, for the waiting reader.
    struct PropertyNote {
        xcb_atom_t atom;
        std::uint16_t sequence;
        xcb_timestamp_t time;
    };
    // An INCR transfer we serve: the next chunk goes when the requestor
    // deletes the property.
    struct Outgoing {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::shared_ptr<const std::string> data;
        std::size_t offset;
        Clock::time_point deadline;
    };
    // What one open/close bracket has learnt.
    struct Bracket {
        xcb_window_t owner = XCB_NONE;
        std::shared_ptr<Offer> own;  // our offer when we own the selection
        std::optional<std::vector<xcb_atom_t>> targets;  // the owner's, once asked
        std::vector<std::u16string> drop;
        std::optional<std::shared_ptr<Offer>> pending;  // emptied or set in the bracket
    };

    Selection(Connection connection, Atoms atoms, xcb_window_t window, std::uint8_t xfixesEvent,
              posix::UniqueFd wake);

    xcb_connection_t* conn() const { return connection_.get(); }

    // ---- events (under eventsMu_)
    void run();
    void drain();
    void handle(const xcb_generic_event_t& event);
    void onSelectionRequest(const xcb_selection_request_event_t& event);
    bool serve(Offer& offer, xcb_timestamp_t ownTime, xcb_window_t requestor, xcb_atom_t property,
               xcb_atom_t target);
    bool serveMultiple(Offer& offer, xcb_timestamp_t ownTime, xcb_window_t requestor, xcb_atom_t property);
    std::shared_ptr<const std::string> formOf(Offer& offer, xcb_atom_t target);
    std::vector<xcb_atom_t> targetsOf(const Offer& offer) const;
    void onPropertyNotify(const xcb_property_notify_event_t& event);
    void sendChunk(std::vector<Outgoing>::iterator transfer);
    void finishTransfer(std::vector<Outgoing>::iterator transfer);
    void expireTransfers();

    // ---- requests from the caller's thread
    template <class Take>
    bool waitMail(Clock::time_point deadline, Take take);
    Result<xcb_timestamp_t> serverTime();
    Result<std::string> fetch(xcb_atom_t target);
    Result<std::string> readIncrementally(unsigned int afterSequence);
    struct Property {
        std::string value;
        xcb_atom_t type;
        unsigned int sequence;
    };
    Result<Property> takeProperty();
    const std::vector<xcb_atom_t>& ownerTargets();
    bool offered(xcb_atom_t target);
    Status own(std::shared_ptr<Offer> offer);
    // The selection's owner now, with the events before the answer handled.
    Result<xcb_window_t> clipboardOwner();

    const Connection connection_;
    const Atoms atoms_;
    const xcb_window_t window_;
    const std::uint8_t xfixesEvent_;
    const posix::UniqueFd wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> seq_{1};

    std::mutex eventsMu_;
    std::vector<Outgoing> outgoing_;

    std::mutex mu_;
    std::condition_variable mail_;
    std::deque<xcb_selection_notify_event_t> selectionNotes_;
    std::deque<PropertyNote> propertyNotes_;
    std::shared_ptr<Offer> owned_;  // null while another client owns the selection
    xcb_timestamp_t ownTime_ = XCB_CURRENT_TIME;
    bool broken_ = false;

    Bracket bracket_;  // only between open and close
    std::thread thread_;
};

}  // namespace wendaro::platform::x11
