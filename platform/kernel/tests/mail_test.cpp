// The mailbox record's encoders and decoders, as a hostile or broken peer
// would feed them: every layout cut short at every byte, bytes left over,
// counts larger than the record may carry, and modes nobody knows.
#include "../protocol/mail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace ce::kernel {
namespace {

MailRecord sample(uint32_t type) {
  MailRecord record;
  record.type = type;
  record.id = 0x01020304;
  record.hwnd = 0x00010002;
  record.message = 0x8001;
  record.wParam = 0xFFFFFFFF00000001ull;  // both halves of the 64-bit fields
  record.lParam = 0x8000000000000002ull;
  record.mode = kModeSend;
  record.senderPid = 4242;
  record.senderThread = 77;
  record.status = 1400;
  record.data = {1, 2, 3, 0, 255};
  return record;
}

struct Layout {
  const char* name;
  std::function<void(MessageWriter&, const MailRecord&)> write;
  std::function<bool(MessageReader&, MailRecord&)> read;
  // The fields the layout carries, compared after a round trip.
  std::function<void(const MailRecord&, const MailRecord&)> expectSame;
};

void expectMessageFields(const MailRecord& a, const MailRecord& b) {
  EXPECT_EQ(a.hwnd, b.hwnd);
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.wParam, b.wParam);
  EXPECT_EQ(a.lParam, b.lParam);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.senderThread, b.senderThread);
  EXPECT_EQ(a.data, b.data);
}

uint32_t postTarget = 0;  // the target thread the last post read carried

const Layout kLayouts[] = {
    {"post", [](MessageWriter& out, const MailRecord& r) { writePost(out, r, 31); },
     [](MessageReader& in, MailRecord& r) { return readPost(in, r, postTarget); },
     [](const MailRecord& a, const MailRecord& b) {
       expectMessageFields(a, b);
       EXPECT_EQ(postTarget, 31u);
       EXPECT_EQ(b.type, kRecordMessage);
     }},
    {"fetched record", writeMail, readMail,
     [](const MailRecord& a, const MailRecord& b) {
       expectMessageFields(a, b);
       EXPECT_EQ(a.type, b.type);
       EXPECT_EQ(a.id, b.id);
       EXPECT_EQ(a.senderPid, b.senderPid);
       EXPECT_EQ(a.status, b.status);
     }},
    {"reply", writeReply, readReply,
     [](const MailRecord& a, const MailRecord& b) {
       EXPECT_EQ(b.type, kRecordReply);
       EXPECT_EQ(a.id, b.id);
       EXPECT_EQ(a.status, b.status);
       EXPECT_EQ(a.lParam, b.lParam);
       EXPECT_EQ(a.data, b.data);
     }},
};

TEST(MailTest, EveryLayoutReadsBackWholeAndRefusesEveryShorterCut) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    MailRecord original = sample(kRecordMessage);
    MessageWriter out;
    layout.write(out, original);
    const std::vector<uint8_t>& bytes = out.bytes();
    MailRecord decoded;
    MessageReader whole(bytes);
    ASSERT_TRUE(layout.read(whole, decoded));
    layout.expectSame(original, decoded);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      MessageReader in(bytes.data(), cut);
      MailRecord partial;
      EXPECT_FALSE(layout.read(in, partial)) << "cut at " << cut;
    }
  }
}

// A record's fixed fields before its byte count, per layout.
size_t fixedBytes(const Layout& layout) {
  MessageWriter out;
  layout.write(out, MailRecord{});
  return out.bytes().size() - 4;
}

TEST(MailTest, RefusesByteCountsAboveTheRecordLimit) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    for (uint32_t count : {kMaxRecordBytes + 1, 0xFFFFFFFFu}) {
      MessageWriter out;
      out.raw(std::vector<uint8_t>(fixedBytes(layout), 0).data(), fixedBytes(layout));
      out.u32(count);
      // The bytes are there for the first count: only the limit refuses it.
      if (count == kMaxRecordBytes + 1) out.raw(std::vector<uint8_t>(count, 7).data(), count);
      MessageReader in(out.bytes());
      MailRecord record;
      EXPECT_FALSE(layout.read(in, record)) << count;
    }
    // The largest record the limit allows still passes.
    MailRecord largest;
    largest.data.assign(kMaxRecordBytes, 9);
    MessageWriter out;
    layout.write(out, largest);
    MessageReader in(out.bytes());
    MailRecord record;
    EXPECT_TRUE(layout.read(in, record));
    EXPECT_EQ(record.data.size(), kMaxRecordBytes);
  }
}

TEST(MailTest, WholeRequestsRefuseBytesLeftOverAndUnknownModes) {
  MessageWriter post;
  writePost(post, sample(kRecordMessage), 0);
  post.u32(0);
  MessageReader postIn(post.bytes());
  MailRecord record;
  uint32_t target = 0;
  EXPECT_FALSE(readPost(postIn, record, target));

  MessageWriter reply;
  writeReply(reply, sample(kRecordReply));
  reply.u32(0);
  MessageReader replyIn(reply.bytes());
  EXPECT_FALSE(readReply(replyIn, record));

  for (uint32_t mode : {kModePost, kModeSend, kModeNotify, kModeNotify + 1, 0xFFFFFFFFu}) {
    MailRecord message = sample(kRecordMessage);
    message.mode = mode;
    MessageWriter out;
    writePost(out, message, 0);
    MessageReader in(out.bytes());
    EXPECT_EQ(readPost(in, record, target), mode <= kModeNotify) << mode;
  }
}

// A fetched record is one of a list: it reads its own bytes and leaves the
// next record's to the next read.
TEST(MailTest, FetchedRecordsReadOneAfterAnother) {
  MailRecord first = sample(kRecordMessage);
  MailRecord second = sample(kRecordReply);
  second.data.clear();
  second.id = 9;
  MessageWriter out;
  writeMail(out, first);
  writeMail(out, second);
  MessageReader in(out.bytes());
  MailRecord a, b;
  ASSERT_TRUE(readMail(in, a));
  ASSERT_TRUE(readMail(in, b));
  EXPECT_TRUE(in.done());
  EXPECT_EQ(a.data, first.data);
  EXPECT_EQ(b.type, kRecordReply);
  EXPECT_EQ(b.id, 9u);
  EXPECT_TRUE(b.data.empty());
}

}  // namespace
}  // namespace ce::kernel
