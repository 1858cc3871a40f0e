#include "proto/streamed_form.h"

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
