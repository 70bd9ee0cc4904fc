// The mailbox record: a message posted or sent to a thread of another
// process, or the answer to a send, as the kernel keeps it in the receiving
// thread's mailbox. Three requests carry it, each through one encoder and
// one decoder below, which both the kernel and its clients use:
//   PostRecord   (sender to kernel): the message as its sender gives it;
//   FetchRecords (kernel to receiver): whole records, in a counted list;
//   Reply        (receiver to kernel): the answer to a send.
// Every field has a fixed width; the carried bytes are one counted block.
#pragma once

#include "wire.h"

#include <cstdint>
#include <vector>

namespace ce::kernel {

// Record types.
constexpr uint32_t kRecordMessage = 1;
constexpr uint32_t kRecordReply = 2;

// How a message travels.
constexpr uint32_t kModePost = 0;
constexpr uint32_t kModeSend = 1;    // a reply is routed back to the sender
constexpr uint32_t kModeNotify = 2;  // handled as a send, no reply

// The largest data block one record carries (WM_COPYDATA bytes, screen texts).
constexpr uint32_t kMaxRecordBytes = 60000;

struct MailRecord {
  uint32_t type = kRecordMessage;
  uint32_t id = 0;    // a send's id, which its reply carries; 0 for others
  uint32_t hwnd = 0;  // 0: a message to a thread
  uint32_t message = 0;
  uint64_t wParam = 0;
  uint64_t lParam = 0;  // a reply: the result
  uint32_t mode = kModePost;
  uint32_t senderPid = 0;  // set by the kernel, never by the sender
  uint32_t senderThread = 0;
  uint32_t status = ERROR_SUCCESS;  // a reply: the send's outcome
  std::vector<uint8_t> data;        // at most kMaxRecordBytes
};

// PostRecord: u32 sender thread, u32 hwnd, u32 target thread (for a message
// to a thread), u32 message, u64 wParam, u64 lParam, u32 mode, counted bytes.
inline void writePost(MessageWriter& out, const MailRecord& record, uint32_t targetThread) {
  out.u32(record.senderThread);
  out.u32(record.hwnd);
  out.u32(targetThread);
  out.u32(record.message);
  out.u64(record.wParam);
  out.u64(record.lParam);
  out.u32(record.mode);
  out.blob(record.data.data(), record.data.size());
}

// Reads a whole PostRecord payload into a message record; false when it is
// short, has bytes left over, carries too many bytes or names no known mode.
inline bool readPost(MessageReader& in, MailRecord& record, uint32_t& targetThread) {
  record.type = kRecordMessage;
  record.senderThread = in.u32();
  record.hwnd = in.u32();
  targetThread = in.u32();
  record.message = in.u32();
  record.wParam = in.u64();
  record.lParam = in.u64();
  record.mode = in.u32();
  record.data = in.blob(kMaxRecordBytes);
  return in.done() && record.mode <= kModeNotify;
}

// One record of a FetchRecords answer: u32 type, u32 id, u32 hwnd,
// u32 message, u64 wParam, u64 lParam, u32 mode, u32 sender pid,
// u32 sender thread, u32 status, counted bytes.
inline void writeMail(MessageWriter& out, const MailRecord& record) {
  out.u32(record.type);
  out.u32(record.id);
  out.u32(record.hwnd);
  out.u32(record.message);
  out.u64(record.wParam);
  out.u64(record.lParam);
  out.u32(record.mode);
  out.u32(record.senderPid);
  out.u32(record.senderThread);
  out.u32(record.status);
  out.blob(record.data.data(), record.data.size());
}

// Reads one record of a FetchRecords answer; false when it is cut short or
// carries too many bytes.
inline bool readMail(MessageReader& in, MailRecord& record) {
  record.type = in.u32();
  record.id = in.u32();
  record.hwnd = in.u32();
  record.message = in.u32();
  record.wParam = in.u64();
  record.lParam = in.u64();
  record.mode = in.u32();
  record.senderPid = in.u32();
  record.senderThread = in.u32();
  record.status = in.u32();
  record.data = in.blob(kMaxRecordBytes);
  return in.ok();
}

// Reply: u32 id, u32 status, u64 result (lParam), counted bytes.
inline void writeReply(MessageWriter& out, const MailRecord& record) {
  out.u32(record.id);
  out.u32(record.status);
  out.u64(record.lParam);
  out.blob(record.data.data(), record.data.size());
}

// Reads a whole Reply payload into a reply record; false when it is short,
// has bytes left over or carries too many bytes.
inline bool readReply(MessageReader& in, MailRecord& record) {
  record.type = kRecordReply;
  record.id = in.u32();
  record.status = in.u32();
  record.lParam = in.u64();
  record.data = in.blob(kMaxRecordBytes);
  return in.done();
}

}  // namespace ce::kernel
