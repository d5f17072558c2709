#include "platform/nftables.h"

#include <nftables/libnftables.h>
#include <unistd.h>

#include <mutex>

namespace platform {

namespace {

// The library keeps one netlink socket per context for the context's life,
// which is what makes this object the owner of the tables it creates.
class LibNftSession : public NftSession {
 public:
  LibNftSession() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (!ctx_) return;
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
  ~LibNftSession() override {
    if (ctx_) nft_ctx_free(ctx_);
  }

  bool Run(const std::string& commands, std::string* output, std::string* error) override {
    if (!ctx_) {
      if (error) *error = "nftables context unavailable";
      return false;
    }
    const bool ok = nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0;
    // Reading a buffer also empties it for the next transaction, so both are
    // read every time.
    const char* out = nft_ctx_get_output_buffer(ctx_);
    const char* err = nft_ctx_get_error_buffer(ctx_);
    if (output) *output = out ? out : "";
    if (error) *error = ok || !err ? std::string() : std::string(err);
    return ok;
  }

  bool SupportsOwnerTables() override { return NftOwnerTablesSupported(); }

 private:
  nft_ctx* const ctx_;
};

}  // namespace

std::unique_ptr<NftSession> NftSession::Create() { return std::make_unique<LibNftSession>(); }

bool NftOwnerTablesSupported() {
  static std::once_flag once;
  static bool supported = false;
  std::call_once(once, [] {
    LibNftSession session;
    const std::string table = "inet kelvaron_probe_" + std::to_string(getpid());
    supported = session.Run("add table " + table + " { flags owner; }\ndelete table " + table + "\n", nullptr,
                            nullptr);
  });
  return supported;
}

}  // namespace platform
