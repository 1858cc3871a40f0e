#include "proto/streamed_form.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/files.h"

namespace wendaro::proto {

Result<std::unique_ptr<StreamedForm>> StreamedForm::start(Producer produce) {
    auto pipe = net::makePipe();
    auto writer = std::make_shared<net::PipeWriter>(std::move(pipe.writer));
    auto created = net::MultipartWriter::create([writer](std::string_view data) { return writer->write(data); });
    if (!created) return fail(created.error());
    std::unique_ptr<StreamedForm> form(new StreamedForm());
    form->reader_ = std::make_shared<net::PipeReader>(std::move(pipe.reader));
    form->contentType_ = created->contentType();
    form->producer_ = std::thread([writer, multipart = std::move(*created), produce = std::move(produce)]() mutable {
        Status st = produce(multipart);
        if (st) st = multipart.close();
        if (!st) writer->closeWithError(st.error());
        else writer->close();
    });
    return form;
}

StreamedForm::~StreamedForm() { finish(); }

std::function<Result<std::size_t>(char*, std::size_t)> StreamedForm::body() {
    return [reader = reader_](char* buf, std::size_t n) { return reader->read(buf, n); };
}

void StreamedForm::finish() {
    if (reader_) reader_->close();
    if (producer_.joinable()) producer_.join();
}

Result<std::unique_ptr<FileForm>> FileForm::open(std::string_view field, std::string_view name,
                                                 const std::string& path) {
    auto in = InFile::open(path);
    if (!in) return fail(in.error());
    std::unique_ptr<FileForm> form(new FileForm(std::move(*in)));
    // The framing as a MultipartWriter writes it, around content it never sees.
    std::string* into = &form->head_;
    auto w = net::MultipartWriter::create([&into](std::string_view data) -> Status {
        *into += data;
        return {};
    });
    if (!w) return fail(w.error());
    if (auto st = w->createFormFile(field, name); !st) return fail(st.error());
    into = &form->tail_;
    if (auto st = w->close(); !st) return fail(st.error());
    form->contentType_ = w->contentType();
    return form;
}

std::function<Result<std::size_t>(char*, std::size_t)> FileForm::body() {
    return [this](char* buf, std::size_t n) { return read(buf, n); };
}

Result<std::size_t> FileForm::read(char* buf, std::size_t n) {
    if (n == 0) return 0;
    for (;;) {
        switch (stage_) {
            case Stage::head:
            case Stage::tail: {
                const std::string& text = stage_ == Stage::head ? head_ : tail_;
                if (sent_ < text.size()) {
                    std::size_t k = std::min(n, text.size() - sent_);
                    std::memcpy(buf, text.data() + sent_, k);
                    sent_ += k;
                    return k;
                }
                sent_ = 0;
                stage_ = stage_ == Stage::head ? Stage::file : Stage::done;
                break;
            }
            case Stage::file: {
                auto got = file_.read(buf, n);
                if (!got) return fail(got.error());
                if (*got > 0) return got;
                stage_ = Stage::tail;
                break;
            }
            case Stage::done:
                return 0;
        }
    }
}

Status writeFilePart(net::MultipartWriter& form, std::string_view field, std::string_view name,
                     const std::string& path) {
    if (auto st = form.createFormFile(field, name); !st) return st;
    auto in = InFile::open(path);
    if (!in) return fail(in.error());
    std::vector<char> buf(1 << 20);
    for (;;) {
        auto n = in->read(buf.data(), buf.size());
        if (!n) return fail(n.error());
        if (*n == 0) return {};
        if (auto st = form.write(std::string_view(buf.data(), *n)); !st) return st;
    }
}

}  // namespace wendaro::proto
