/*
 * Pins the exact bytes of the wire format, its size limits and the way a stream's end is reported.
 * An in-memory source and sink replace descriptors, so a test can choose how reads are split,
 * count the bytes taken and inspect what was written. Messages are encoded through WriteMsg or
 * spelled out by hand, then read back through a BufferedReader. The last test does the same over a
 * real pipe with the writer in its own thread.
 */
#include "engine/api/remoteproto/remoteproto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/fdio.h"
#include "platform/process.h"

namespace vel::remoteproto {
namespace {

// Hands out its text a few bytes at a time, so every read path meets partial reads.
class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string text, size_t step = 7) : text_(std::move(text)), step_(step) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    // Once the text is used up this is 0, which ByteSource defines as the end of the stream. A
    // step of 0 would signal that end too early.
    size_t take = std::min({n, step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  // Counts what the reader has pulled in, including bytes still in its buffer, so it can run ahead
  // of what the reader has returned.
  size_t Consumed() const { return pos_; }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

class TextSink : public ByteSink {
 public:
  Error Write(ByteView data) override {
    ++writes;
    text.append(AsText(data));
    return {};
  }
  std::string text;
  int writes = 0;
};

// WriteMsg ends with a flush, so the sink holds the whole message here. The payload does not set
// Size; a case that passes one fills in Size itself.
std::string Encoded(const Request& r, std::string_view payload = {}) {
  TextSink sink;
  BufferedWriter w(sink);
  EXPECT_FALSE(WriteMsg(w, r, AsBytes(payload)));
  return sink.text;
}

std::string Encoded(const Response& r, std::string_view payload = {}) {
  TextSink sink;
  BufferedWriter w(sink);
  EXPECT_FALSE(WriteMsg(w, r, AsBytes(payload)));
  return sink.text;
}

// Whole strings are compared, so a change in key order, in the omission of empty fields or in
// escaping fails here.
TEST(Messages, GoldenBytes) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  Response list_page{.ID = 3, .Ok = true, .Keys = {"a", "b<c"}, .More = true};
  // The first entry is all zeros on purpose: the keys of Info have no omit rule, so `size` and
  // `mtime` must appear as 0.
  Response infos{.ID = 4, .Ok = true, .Infos = {{"k", 0, 0}, {"m", 9, 1700000000}}};
  Request put{.ID = 5, .Op = "put", .Key = "x/y", .Size = 3};
  // No field is zero or empty, so no key is omitted and the full order of the request table shows.
  Request all_fields{
      .ID = -1, .Op = "getrange", .Key = "k", .Prefix = "p", .After = "a", .Limit = 7, .Off = 10, .Len = 5, .Size = 1};
  std::vector<Case> cases = {
      {"whole listing", Encoded(Request{.ID = 9, .Op = "list", .Limit = 10000}),
       "{\"id\":9,\"op\":\"list\",\"limit\":10000}\n"},
      {"ping", Encoded(Request{.ID = 1, .Op = "ping"}), "{\"id\":1,\"op\":\"ping\"}\n"},
      {"put with payload", Encoded(put, "abc"), "{\"id\":5,\"op\":\"put\",\"key\":\"x/y\",\"size\":3}\nabc"},
      {"empty put", Encoded(Request{.ID = 6, .Op = "put", .Key = "e"}), "{\"id\":6,\"op\":\"put\",\"key\":\"e\"}\n"},
      {"every request key in order", Encoded(all_fields, "z"),
       "{\"id\":-1,\"op\":\"getrange\",\"key\":\"k\",\"prefix\":\"p\",\"after\":\"a\",\"limit\":7,\"off\":10,"
       "\"len\":5,\"size\":1}\nz"},
      {"ping answer", Encoded(Response{.ID = 1, .Ok = true, .Version = 1}), "{\"id\":1,\"ok\":true,\"version\":1}\n"},
      {"not found", Encoded(Response{.ID = 2, .Error = "no existe", .NotFound = true}),
       "{\"id\":2,\"ok\":false,\"error\":\"no existe\",\"notFound\":true}\n"},
      {"list page escapes", Encoded(list_page),
       "{\"id\":3,\"ok\":true,\"keys\":[\"a\",\"b\\u003cc\"],\"more\":true}\n"},
      {"infos", Encoded(infos),
       "{\"id\":4,\"ok\":true,\"infos\":[{\"key\":\"k\",\"size\":0,\"mtime\":0},{\"key\":\"m\",\"size\":9,"
       "\"mtime\":1700000000}]}\n"},
      {"get answer", Encoded(Response{.ID = 7, .Ok = true, .Exists = true, .Size = 2}, "hi"),
       "{\"id\":7,\"ok\":true,\"exists\":true,\"size\":2}\nhi"},
      {"line break inside a text", Encoded(Request{.ID = 8, .Op = "head", .Key = "a\nb"}),
       "{\"id\":8,\"op\":\"head\",\"key\":\"a\\nb\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Messages, RoundTripAndLenientReading) {
  // Two messages lie back to back in one source; the second is written by hand to hold a key in
  // another case and one that no field matches.
  TextSource src(Encoded(Response{.ID = 3, .Ok = true, .Infos = {{"k", 5, 17}}, .More = true}) +
                 "{\"ID\":4,\"ok\":true,\"unknown\":[1,2],\"exists\":true}\n");
  // With a 16-byte buffer, each line spans many fills and has to be pieced together.
  BufferedReader r(src, 16);
  Response a, b;
  ASSERT_FALSE(ReadMsg(r, a));
  EXPECT_EQ(a.ID, 3);
  ASSERT_EQ(a.Infos.size(), 1u);
  EXPECT_EQ(a.Infos[0].Key, "k");
  EXPECT_EQ(a.Infos[0].Mtime, 17);
  EXPECT_TRUE(a.More);
  ASSERT_FALSE(ReadMsg(r, b));
  EXPECT_EQ(b.ID, 4);  // keys match regardless of case; unknown keys are ignored
  EXPECT_TRUE(b.Exists);
  EXPECT_TRUE(b.Keys.empty());
  // With both lines consumed, the stream ends between messages, which a reading loop sees as plain
  // kErrEof.
  EXPECT_EQ(ReadMsg(r, b), kErrEof);
}

TEST(Messages, PayloadFollowsItsHeader) {
  // At 3 MiB the payload is larger than the reader's 1 MiB buffer, so ReadFull first drains what
  // came in with the header, then reads straight into the destination, and goes back to the buffer
  // for the last part.
  std::string big(3 << 20, 'q');
  TextSource src(Encoded(Request{.ID = 2, .Op = "put", .Key = "k", .Size = static_cast<int64_t>(big.size())}, big) +
                     Encoded(Request{.ID = 3, .Op = "ping"}),
                 100000);
  BufferedReader r(src);
  Request req;
  ASSERT_FALSE(ReadMsg(r, req));
  auto payload = ReadPayload(r, req.Size);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(AsText(*payload), big);
  // The second header decodes only if the payload read stopped at exactly its last byte.
  ASSERT_FALSE(ReadMsg(r, req));
  EXPECT_EQ(req.Op, "ping");
}

TEST(HeaderLimit, WriterRefusesJsonLongerThanTheLimit) {
  // {"id":1,"op":"put","key":"…"} is 28 bytes around the key.
  const size_t around = std::string("{\"id\":1,\"op\":\"put\",\"key\":\"\"}").size();
  TextSink sink;
  BufferedWriter w(sink);
  Request at{.ID = 1, .Op = "put", .Key = std::string(kMaxHeader - around, 'k')};
  ASSERT_FALSE(WriteMsg(w, at));
  // The limit covers the JSON text alone: 4194304 bytes pass, and the line feed makes 4194305 in
  // the sink.
  EXPECT_EQ(sink.text.size(), kMaxHeader + 1);
  sink.text.clear();
  Request over = at;
  over.Key += 'k';
  EXPECT_EQ(WriteMsg(w, over, AsBytes("payload")), kErrFrameTooLarge);
  EXPECT_EQ(WriteMsg(w, over, AsBytes("payload")).text(), "remoteproto: frame demasiado grande");
  // Without this flush an empty sink could just mean that the refused bytes were still waiting in
  // the writer's buffer.
  EXPECT_FALSE(w.Flush());
  EXPECT_TRUE(sink.text.empty()) << "a refused header writes nothing";
}

TEST(HeaderLimit, ReaderTakesExactlyTheLimitWithItsLineEnd) {
  const size_t around = std::string("{\"id\":1,\"op\":\"put\",\"key\":\"\"}").size();
  // The reader's limit includes the line feed, so the key is one byte shorter than in the writer's
  // test: 4194275 + 28 + 1 = 4194304.
  std::string fits = "{\"id\":1,\"op\":\"put\",\"key\":\"" + std::string(kMaxHeader - 1 - around, 'k') + "\"}\n";
  ASSERT_EQ(fits.size(), kMaxHeader);
  TextSource ok_src(fits, 1 << 16);
  BufferedReader ok_reader(ok_src);
  Request req;
  ASSERT_FALSE(ReadMsg(ok_reader, req));
  EXPECT_EQ(req.Key.size(), kMaxHeader - 1 - around);

  std::string over = "{\"id\":1,\"op\":\"put\",\"key\":\"" + std::string(kMaxHeader - around, 'k') + "\"}\n";
  // The 10 MiB after the line give a reader that ignored the limit something to run into.
  TextSource over_src(over + std::string(10 << 20, 'x'), 1 << 16);
  BufferedReader over_reader(over_src);
  EXPECT_EQ(ReadMsg(over_reader, req), kErrFrameTooLarge);
  // ReadLine checks the limit after each fill, so it can overshoot by one buffer at most.
  EXPECT_LE(over_src.Consumed(), kMaxHeader + kBufferSize) << "stops reading past the limit";
}

TEST(HeaderLimit, LargestHeaderThatCrossesBothSides) {
  const size_t around = std::string("{\"id\":1,\"op\":\"put\",\"key\":\"\"}").size();
  // The writer accepts both lengths, but the line on the wire is one byte longer: 4194303 becomes
  // 4194304 and is read, 4194304 becomes 4194305 and is refused.
  for (size_t json_len : {kMaxHeader - 1, kMaxHeader}) {
    TextSink sink;
    BufferedWriter w(sink);
    ASSERT_FALSE(WriteMsg(w, Request{.ID = 1, .Op = "put", .Key = std::string(json_len - around, 'k')}));
    TextSource src(sink.text, 1 << 16);
    BufferedReader r(src);
    Request req;
    Error e = ReadMsg(r, req);
    if (json_len == kMaxHeader - 1) {
      EXPECT_FALSE(e) << e.text();
    } else {
      EXPECT_EQ(e, kErrFrameTooLarge);
    }
  }
}

TEST(ReadMsg, UndecodableLineShowsItsFirst120Bytes) {
  std::string line = std::string(499, 'z') + "\n";
  TextSource src(line);
  BufferedReader r(src);
  Request req;
  Error e = ReadMsg(r, req);
  ASSERT_TRUE(e);
  // Stops at the `json: ` prefix, so the parser's own wording can change without breaking the
  // test.
  std::string want_prefix = "remoteproto: mensaje inválido \"" + std::string(120, 'z') + "…\": json: ";
  EXPECT_EQ(e.text().substr(0, want_prefix.size()), want_prefix) << e.text();
  EXPECT_TRUE(e.Is(ErrKind::kInvalid));

  TextSource short_src("{\"id\":\"x\"}\n");
  BufferedReader r2(short_src);
  e = ReadMsg(r2, req);
  // Finding the text at position 0 makes this a starts-with check. A line under 120 bytes is shown
  // whole, with its line feed quoted as \n.
  EXPECT_EQ(e.text().rfind("remoteproto: mensaje inválido \"{\\\"id\\\":\\\"x\\\"}\\n\": ", 0), 0u) << e.text();
}

TEST(ReadMsg, EndOfStreamMidHeaderIsTheReadError) {
  TextSource src("{\"id\":1,\"op\":\"pi");
  BufferedReader r(src);
  Request req;
  // A header cut short gives the same kErrEof as an empty stream, because ReadLine drops the
  // partial line and passes the source's end on.
  EXPECT_EQ(ReadMsg(r, req), kErrEof);
  TextSource empty("");
  BufferedReader r2(empty);
  EXPECT_EQ(ReadMsg(r2, req), kErrEof);
}

TEST(ReadPayload, EdgeCases) {
  TextSource src("abcdef");
  BufferedReader r(src);
  auto none = ReadPayload(r, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(src.Consumed(), 0u) << "n = 0 reads nothing";
  auto neg = ReadPayload(r, -1);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().text(), "remoteproto: tamaño negativo");
  auto huge = ReadPayload(r, int64_t{1} << 62);
  ASSERT_FALSE(huge.ok()) << "an announced size beyond the bound is refused before allocating";
  EXPECT_EQ(src.Consumed(), 0u);
  auto part = ReadPayload(r, 4);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(AsText(*part), "abcd");
  // Only "ef" is left of the five bytes asked for, so the end comes in the middle of the payload.
  auto cut = ReadPayload(r, 5);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), kErrUnexpectedEof);
  // The failed read above used up "ef", so this one meets the end before its first byte and gets
  // kErrEof instead.
  EXPECT_EQ(ReadPayload(r, 1).error(), kErrEof);
}

// Over a real pipe, a writer larger than the pipe's capacity finishes across partial writes
// while the reader drains the other end.
TEST(FdStreams, LargeMessageCrossesAPipe) {
  auto pipe = platform::MakePipe();
  ASSERT_TRUE(pipe.ok());
  std::string payload(9 << 20, 'p');
  // The writer needs its own thread: a blocking write to a full pipe waits until someone reads,
  // and in a single thread nobody would.
  std::thread writer([&] {
    FdSink sink(pipe->write.get());
    BufferedWriter w(sink);
    EXPECT_FALSE(WriteMsg(w, Request{.ID = 1, .Op = "put", .Key = "k", .Size = static_cast<int64_t>(payload.size())},
                          AsBytes(payload)));
    // Closing the write end is what lets the final ReadMsg see the end of the stream instead of
    // waiting for more.
    pipe->write.reset();
  });
  FdSource src(pipe->read.get());
  BufferedReader r(src);
  Request req;
  ASSERT_FALSE(ReadMsg(r, req));
  auto got = ReadPayload(r, req.Size);
  writer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), payload.size());
  EXPECT_EQ(ReadMsg(r, req), kErrEof);
}

}  // namespace
}  // namespace vel::remoteproto
