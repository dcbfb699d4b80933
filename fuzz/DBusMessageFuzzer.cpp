// The launcher's D-Bus reading on arbitrary bytes: what any peer on the
// session bus can make it read. Two readings of the input: as a whole message
// (header, then every value of its body, entering every container), and as a
// body of its own, the first byte giving the length of the signature that
// follows. Neither may crash or read outside the input (the sanitizers
// watch), and what a whole message's reading accepts must be framed as its
// header says; a reply to a call it accepts must read back as that reply.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/support/DBusWalk.hpp"
#include "linux/LauncherDBusWire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto message = LauncherDBusMessage::parse(input)) {
    const auto length = LauncherDBusMessage::lengthFromHeader(input.substr(0, 16));
    if (!length || *length != input.size()) std::abort();  // accepted, yet not framed as one message
    LauncherDBusReader body = message->reader();
    (void)launcherDBusReadAll(body);
    // The launcher answers calls made to it (Peer, or an error): whatever the
    // call, the answer is a message that reads back as the reply to it.
    if (message->type == LauncherDBusMessage::Type::methodCall) {
      LauncherDBusWriter text;
      text.string("answer");
      const auto reply =
          LauncherDBusMessage::parse(launcherDBusMarshalReply(*message, 7, text, "org.example.Error"));
      if (!reply || reply->replySerial != message->serial || reply->destination != message->sender) std::abort();
    }
  }

  if (!input.empty()) {
    const std::size_t signatureLength = static_cast<std::uint8_t>(input[0]);
    if (signatureLength < input.size()) {
      LauncherDBusReader walked(input.substr(1 + signatureLength), input.substr(1, signatureLength),
                                (signatureLength & 1) != 0);
      (void)launcherDBusReadAll(walked);
      LauncherDBusReader skipped(input.substr(1 + signatureLength), input.substr(1, signatureLength), false);
      while (skipped.nextType() != '\0' && skipped.skip()) {
      }
    }
  }
  return 0;
}
