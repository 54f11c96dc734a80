// Numbers of the SSH protocol under their RFC 4250 names: message numbers,
// disconnect reasons, channel-open failure reasons, and the message ranges.
// Code and tests write these names, never the bare numbers.
#pragma once
#include <cstdint>

// Message numbers (RFC 4250 section 4.1; EXT_INFO from RFC 8308, PK_OK from
// RFC 4252 section 7). Typed as the byte they travel in, and the reasons below
// as their uint32 field, so that they compare and convert without casts.
enum : uint8_t {
  // Transport layer, generic (1 to 19).
  SSH_MSG_DISCONNECT = 1,
  SSH_MSG_IGNORE = 2,
  SSH_MSG_UNIMPLEMENTED = 3,
  SSH_MSG_DEBUG = 4,
  SSH_MSG_SERVICE_REQUEST = 5,
  SSH_MSG_SERVICE_ACCEPT = 6,
  SSH_MSG_EXT_INFO = 7,
  // Algorithm negotiation (20 to 29).
  SSH_MSG_KEXINIT = 20,
  SSH_MSG_NEWKEYS = 21,
  // Key-exchange method (30 to 49). Every method served here uses 30 and 31.
  SSH_MSG_KEXDH_INIT = 30,
  SSH_MSG_KEXDH_REPLY = 31,
  SSH_MSG_KEX_ECDH_INIT = 30,
  SSH_MSG_KEX_ECDH_REPLY = 31,
  // User authentication (50 to 79).
  SSH_MSG_USERAUTH_REQUEST = 50,
  SSH_MSG_USERAUTH_FAILURE = 51,
  SSH_MSG_USERAUTH_SUCCESS = 52,
  SSH_MSG_USERAUTH_BANNER = 53,
  SSH_MSG_USERAUTH_PK_OK = 60,
  // Connection protocol (80 to 127).
  SSH_MSG_GLOBAL_REQUEST = 80,
  SSH_MSG_REQUEST_SUCCESS = 81,
  SSH_MSG_REQUEST_FAILURE = 82,
  SSH_MSG_CHANNEL_OPEN = 90,
  SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91,
  SSH_MSG_CHANNEL_OPEN_FAILURE = 92,
  SSH_MSG_CHANNEL_WINDOW_ADJUST = 93,
  SSH_MSG_CHANNEL_DATA = 94,
  SSH_MSG_CHANNEL_EXTENDED_DATA = 95,
  SSH_MSG_CHANNEL_EOF = 96,
  SSH_MSG_CHANNEL_CLOSE = 97,
  SSH_MSG_CHANNEL_REQUEST = 98,
  SSH_MSG_CHANNEL_SUCCESS = 99,
  SSH_MSG_CHANNEL_FAILURE = 100,
};

// Reason codes of SSH_MSG_DISCONNECT (RFC 4250 section 4.2.2).
enum : uint32_t {
  SSH_DISCONNECT_HOST_NOT_ALLOWED_TO_CONNECT = 1,
  SSH_DISCONNECT_PROTOCOL_ERROR = 2,
  SSH_DISCONNECT_KEY_EXCHANGE_FAILED = 3,
  SSH_DISCONNECT_RESERVED = 4,
  SSH_DISCONNECT_MAC_ERROR = 5,
  SSH_DISCONNECT_COMPRESSION_ERROR = 6,
  SSH_DISCONNECT_SERVICE_NOT_AVAILABLE = 7,
  SSH_DISCONNECT_PROTOCOL_VERSION_NOT_SUPPORTED = 8,
  SSH_DISCONNECT_HOST_KEY_NOT_VERIFIABLE = 9,
  SSH_DISCONNECT_CONNECTION_LOST = 10,
  SSH_DISCONNECT_BY_APPLICATION = 11,
  SSH_DISCONNECT_TOO_MANY_CONNECTIONS = 12,
  SSH_DISCONNECT_AUTH_CANCELLED_BY_USER = 13,
  SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE = 14,
  SSH_DISCONNECT_ILLEGAL_USER_NAME = 15,
};

// Reason codes of SSH_MSG_CHANNEL_OPEN_FAILURE (RFC 4250 section 4.3), and
// the data type code of standard error in CHANNEL_EXTENDED_DATA (4.4).
enum : uint32_t {
  SSH_OPEN_ADMINISTRATIVELY_PROHIBITED = 1,
  SSH_OPEN_CONNECT_FAILED = 2,
  SSH_OPEN_UNKNOWN_CHANNEL_TYPE = 3,
  SSH_OPEN_RESOURCE_SHORTAGE = 4,
};
enum : uint32_t { SSH_EXTENDED_DATA_STDERR = 1 };

// Message ranges (RFC 4250 section 4.1.2).
inline bool ssh_msg_is_transport(uint8_t m) {
  return m >= 1 && m <= 49;
}
inline bool ssh_msg_is_kex_method(uint8_t m) {
  return m >= 30 && m <= 49;
}
inline bool ssh_msg_is_userauth(uint8_t m) {
  return m >= 50 && m <= 79;
}
inline bool ssh_msg_is_connection(uint8_t m) {
  return m >= 80 && m <= 127;
}

// The messages of the exchange itself: KEXINIT, NEWKEYS and the method's
// numbers. Strict key exchange admits only these until the first NEWKEYS.
inline bool ssh_msg_is_kex(uint8_t m) {
  return m == SSH_MSG_KEXINIT || m == SSH_MSG_NEWKEYS || ssh_msg_is_kex_method(m);
}

// What may travel while a key exchange runs (RFC 4253 section 7.1, narrowed
// to what this server needs): DISCONNECT to DEBUG and the exchange itself.
inline bool ssh_msg_is_kex_safe(uint8_t m) {
  return (m >= SSH_MSG_DISCONNECT && m <= SSH_MSG_DEBUG) || ssh_msg_is_kex(m);
}
