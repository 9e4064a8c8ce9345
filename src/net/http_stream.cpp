#include "net/http_stream.h"

#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zanu {

namespace httpstream_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

constexpr size_t kStreamHeaderLimit = 64 * 1024;

// Beast's synchronous read stream over a Conn; the Conn's own error text is kept, since an
// error_code cannot carry it.
struct ConnReadStream {
  Conn& conn;
  std::string lastError;

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn.read(static_cast<char*>(b.data()), b.size());
      if (!r) {
        lastError = r.error().message;
        ec = asio::error::connection_reset;
        return 0;
      }
      if (*r == 0) ec = asio::error::eof;
      return *r;
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

std::string streamErrorText(const ConnReadStream& s, const error_code& ec) {
  if (ec == asio::error::connection_reset && !s.lastError.empty()) return s.lastError;
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == bhttp::error::partial_message) return "unexpected EOF";
  return ec.message();
}

template <class Fields>
Headers headersOf(const Fields& fields) {
  Headers h;
  for (const auto& f : fields) h.add(std::string(f.name_string()), std::string(f.value()));
  return h;
}

}  // namespace httpstream_detail

using namespace httpstream_detail;

struct HttpRequestReader::Impl {
  explicit Impl(Conn& c) : stream{c, {}} {}
  ConnReadStream stream;
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> parser;
};

HttpRequestReader::HttpRequestReader(Conn& conn, size_t maxBodyBytes) : impl_(std::make_unique<Impl>(conn)) {
  impl_->parser.header_limit(kStreamHeaderLimit);
  impl_->parser.body_limit(static_cast<std::uint64_t>(maxBodyBytes));
}

HttpRequestReader::~HttpRequestReader() = default;

Status HttpRequestReader::readHead() {
  error_code ec;
  bhttp::read_header(impl_->stream, impl_->buffer, impl_->parser, ec);
  if (ec) return fail(streamErrorText(impl_->stream, ec));
  const auto& msg = impl_->parser.get();
  method_ = std::string(msg.method_string());
  target_ = std::string(msg.target());
  versionMinor_ = msg.version() % 10;
  header_ = headersOf(msg);
  return {};
}

Result<std::string> HttpRequestReader::readBody() {
  if (!impl_->parser.is_done()) {
    error_code ec;
    bhttp::read(impl_->stream, impl_->buffer, impl_->parser, ec);
    if (ec) return fail(streamErrorText(impl_->stream, ec));
  }
  return std::move(impl_->parser.get().body());
}

struct HttpResponseReader::Impl {
  explicit Impl(Conn& c) : stream{c, {}} {}
  ConnReadStream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
};

HttpResponseReader::HttpResponseReader(Conn& conn) : impl_(std::make_unique<Impl>(conn)) {}

HttpResponseReader::~HttpResponseReader() = default;

Status HttpResponseReader::readHead(bool forHead) {
  for (bool first = true;; first = false) {
    auto& p = impl_->parser.emplace();
    p.header_limit(kStreamHeaderLimit);
    p.body_limit(boost::none);
    if (forHead) p.skip(true);
    error_code ec;
    bhttp::read_header(impl_->stream, impl_->buffer, p, ec);
    if (ec) {
      gotNothing_ = first && !p.got_some() && impl_->buffer.size() == 0;
      return fail(streamErrorText(impl_->stream, ec));
    }
    int code = p.get().result_int();
    // Interim replies (100 Continue, 103 Early Hints) carry no body; the real one follows.
    if (code >= 100 && code < 200 && code != 101) continue;
    status_ = code;
    reason_ = std::string(p.get().reason());
    header_ = headersOf(p.get());
    chunked_ = p.chunked();
    if (auto len = p.content_length(); len && !forHead) contentLength_ = static_cast<int64_t>(*len);
    if (p.is_done() && !chunked_) contentLength_ = 0;
    return {};
  }
}

bool HttpResponseReader::untilClose() const {
  auto& p = *impl_->parser;
  return !chunked_ && !p.content_length() && !p.is_done();
}

Result<size_t> HttpResponseReader::readBody(char* buf, size_t n) {
  auto& p = *impl_->parser;
  while (!p.is_done() && n > 0) {
    p.get().body().data = buf;
    p.get().body().size = n;
    error_code ec;
    bhttp::read_some(impl_->stream, impl_->buffer, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - p.get().body().size;
    if (ec) return fail(streamErrorText(impl_->stream, ec));
    if (got > 0) return got;
  }
  return size_t(0);
}

bool HttpResponseReader::done() const { return impl_->parser && impl_->parser->is_done(); }

bool HttpResponseReader::keepAlive() const { return done() && impl_->parser->keep_alive(); }

std::string statusReasonPhrase(int status) {
  auto s = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (s == "<unknown-status>") return "";
  return std::string(s);
}

}  // namespace zanu
