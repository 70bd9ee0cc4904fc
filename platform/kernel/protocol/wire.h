// The wire protocol of the device kernel: request types, record headers and
// the payload reader and writer, shared by the kernel program and its clients.
//
// Every request is one record on a Unix SOCK_SEQPACKET socket: a RequestHeader
// followed by the request's payload; the kernel answers each request with one
// record, a ReplyHeader and the reply's payload. Payloads are built and read
// with MessageWriter/MessageReader (little-endian fixed-width fields and
// counted UTF-16 strings), never copied raw from structs.
//
// Request types are grouped in families of 0x100 numbers, each family served
// by its own file of the kernel program: 0x00xx the connection itself, 0x01xx
// events and mutexes, 0x02xx windows, 0x03xx the registered-message atom
// table, 0x04xx messages between processes.
#pragma once

#include <ce/base.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ce::kernel {

constexpr uint32_t kProtocolVersion = 1;
// The largest record either side sends or accepts.
constexpr size_t kMaxMessageBytes = 64 * 1024;

enum class Request : uint32_t {
  // The connection.
  Hello = 0x0001,           // u32 version -> u32 kernel pid
  RegisterWaiter = 0x0002,  // u32 thread id, with an eventfd passed along -> -
  ThreadExit = 0x0003,      // u32 thread id -> -
  // Events and mutexes. Object handles are u32 numbers of the connection.
  CreateEvent = 0x0101,   // u32 manual, u32 initial, str name -> u32 handle, u32 existed
  OpenEvent = 0x0102,     // str name -> u32 handle
  CreateMutex = 0x0103,   // u32 thread, u32 initial owner, str name -> u32 handle, u32 existed
  CloseObject = 0x0104,   // u32 handle -> -
  SetEvent = 0x0105,      // u32 handle -> -
  ResetEvent = 0x0106,    // u32 handle -> -
  ReleaseMutex = 0x0107,  // u32 thread, u32 handle -> -
  // Tries the objects in order and acquires the first signalled one; when
  // none is and `watch` is set, the thread's waiter is woken when any of them
  // may have become signalled. A new wait number drops the thread's earlier
  // watches. u32 thread, u32 wait number, u32 watch, u32 count, u32 handles[]
  // -> u32 index (kNoIndex when none), u32 WAIT_OBJECT_0 or WAIT_ABANDONED.
  Acquire = 0x0108,
  // Windows (platform/kernel/server/windows.cpp). Window handles are u32.
  CreateWindow = 0x0201,   // u32 thread, u32 parent, u32 visible, str class, str title -> u32 hwnd
  DestroyWindow = 0x0202,  // u32 hwnd -> -
  SetWindowInfo = 0x0203,  // u32 hwnd, u32 visible, str title -> -
  FindWindow = 0x0204,     // u32 has class, u32 has title, str class, str title -> u32 hwnd or 0
  // u32 after (0: from the first) -> u32 count, then per window: u32 hwnd,
  // u32 pid, u32 thread, u32 parent, u32 visible, str class, str title;
  // then u32 more.
  EnumWindows = 0x0205,
  WindowInfo =
      0x0206,  // u32 hwnd -> u32 pid, u32 thread, u32 parent, u32 visible, str class, str title
  // The registered-message atom table.
  RegisterMessage = 0x0301,  // str name -> u32 message number
  // Messages between processes, carried to a thread's mailbox (the records
  // and their encoders are in mail.h).
  RegisterQueue = 0x0401,  // u32 thread, with an eventfd passed along -> -
  DropQueue = 0x0402,      // u32 thread -> -
  PostRecord = 0x0403,     // a post (writePost) -> u32 id (for a send: its reply's id)
  FetchRecords = 0x0404,   // u32 thread -> u32 count, records (writeMail)..., u32 more
  Reply = 0x0405,          // a reply (writeReply) -> -
};

constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

struct RequestHeader {
  uint32_t type;
  uint32_t sequence;
};
static_assert(sizeof(RequestHeader) == 8);
static_assert(offsetof(RequestHeader, sequence) == 4);

struct ReplyHeader {
  uint32_t status;  // ERROR_SUCCESS or the platform's error code
  uint32_t sequence;
};
static_assert(sizeof(ReplyHeader) == 8);
static_assert(offsetof(ReplyHeader, sequence) == 4);

// Builds a payload.
class MessageWriter {
 public:
  void u32(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  void u64(uint64_t value) {
    u32(static_cast<uint32_t>(value));
    u32(static_cast<uint32_t>(value >> 32));
  }
  void str(std::u16string_view text) {
    u32(static_cast<uint32_t>(text.size()));
    for (char16_t c : text) {
      bytes_.push_back(static_cast<uint8_t>(c));
      bytes_.push_back(static_cast<uint8_t>(c >> 8));
    }
  }
  // A counted block of bytes.
  void blob(const void* data, size_t size) {
    u32(static_cast<uint32_t>(size));
    raw(data, size);
  }
  void raw(const void* data, size_t size) {
    auto p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads a payload. Every read checks the bounds: a short or malformed
// payload makes ok() false and further reads return zeros.
class MessageReader {
 public:
  MessageReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit MessageReader(const std::vector<uint8_t>& bytes)
      : MessageReader(bytes.data(), bytes.size()) {}

  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(data_[offset_ + i]) << (8 * i);
    offset_ += 4;
    return value;
  }
  uint64_t u64() {
    uint64_t low = u32();
    return low | (static_cast<uint64_t>(u32()) << 32);
  }
  // A counted string of at most `limit` characters.
  std::u16string str(size_t limit) {
    uint32_t count = u32();
    if (count > limit || !need(static_cast<size_t>(count) * 2)) {
      ok_ = false;
      return {};
    }
    std::u16string text(count, u'\0');
    for (uint32_t i = 0; i < count; ++i)
      text[i] = static_cast<char16_t>(data_[offset_ + 2 * i] | (data_[offset_ + 2 * i + 1] << 8));
    offset_ += static_cast<size_t>(count) * 2;
    return text;
  }
  // A counted block of at most `limit` bytes.
  std::vector<uint8_t> blob(size_t limit) {
    uint32_t count = u32();
    if (count > limit || !need(count)) {
      ok_ = false;
      return {};
    }
    std::vector<uint8_t> block(data_ + offset_, data_ + offset_ + count);
    offset_ += count;
    return block;
  }
  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? size_ - offset_ : 0; }
  // True when the payload was read whole and well-formed.
  bool done() const { return ok_ && offset_ == size_; }

 private:
  bool need(size_t n) {
    if (!ok_ || size_ - offset_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
  bool ok_ = true;
};

}  // namespace ce::kernel
