// The key proof: a node with a signer answers a login answer's challenge
// with a second login that carries its public key and signature.
#include "core/base/net.h"
#include "core/base/text.h"
#include "core/datagrams.h"
#include "core/p2p.h"
#include "core/session/session.h"
#include "core/wire/login_proof.h"

#include <atomic>
#include <cstring>

namespace {

// Outside CoreState: p2p_init clears that record, and the signer is set
// before it.
std::atomic<LoginProofSigner> g_signer{nullptr};
std::atomic<void*> g_context{nullptr};
// A plain login went out since the last proof: each plain login earns at
// most one proof, so answers that keep asking cannot make the node sign
// without end.
std::atomic<bool> g_proof_due{false};

}  // namespace

void p2p_set_login_proof(LoginProofSigner signer, void* context) {
    g_context.store(context);
    g_signer.store(signer);
}

void login_proof_plain_sent() {
    if (g_signer.load() != nullptr) g_proof_due.store(true);
}

bool login_proof_answer(int sock, const char* text, const sockaddr* from, socklen_t from_len) {
    LoginProofSigner signer = g_signer.load();
    if (signer == nullptr) return false;
    uint8_t challenge[LOGIN_CHALLENGE_BYTES];
    if (!msg_read_login_challenge(text, challenge)) return false;
    // Only the primary server's challenge is signed: the signature names it.
    sockaddr_storage primary;
    socklen_t primary_len = core_get_primary(&primary);
    if (!sockaddr_same(from, from_len, reinterpret_cast<const sockaddr*>(&primary), primary_len)) return false;
    if (!g_proof_due.exchange(false)) return false;

    char server_ip[IPV4_TEXT_SIZE] = "";
    uint16_t server_port = 0;
    addr_to_text(from, server_ip, sizeof server_ip, &server_port);
    LoginProof proof;
    char own_id[ID_SIZE];
    session_own_id(own_id);
    if (std::strlen(own_id) > NODE_ID_MAX) return false;
    text_copy(proof.id, sizeof proof.id, own_id);
    char message[LOGIN_PROOF_MESSAGE_MAX];
    int len = login_proof_message(message, sizeof message, challenge, proof.id, server_ip, server_port);
    if (len < 0 || !signer(g_context.load(), reinterpret_cast<const uint8_t*>(message), size_t(len), proof.key,
                           proof.signature)) {
        return false;
    }
    char payload[LOGIN_PROOF_TEXT_MAX + 1];
    msg_format_login_proof(payload, sizeof payload, &proof);
    if (sock <= 0) return false;
    dgram_send(sock, from, from_len, MSG_LOGIN, payload);
    return true;
}
