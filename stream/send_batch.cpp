// Several due datagrams of one service pass leave in one sendmmsg call.
#include "stream/internal.h"

#include <cstring>

void batch_init(SendBatch* batch, int sock, const sockaddr* to, socklen_t to_len) {
    batch->sock = sock;
    batch->to = to;
    batch->to_len = to_len;
    batch->count = 0;
}

void batch_add(SendBatch* batch, const uint8_t* bytes, int len) {
    if (batch->count == SEND_BATCH_MAX) batch_flush(batch);
    int i = batch->count++;
    batch->iov[i].iov_base = const_cast<uint8_t*>(bytes);
    batch->iov[i].iov_len = size_t(len);
    std::memset(&batch->msgs[i], 0, sizeof batch->msgs[i]);
    batch->msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(batch->to);
    batch->msgs[i].msg_hdr.msg_namelen = batch->to_len;
    batch->msgs[i].msg_hdr.msg_iov = &batch->iov[i];
    batch->msgs[i].msg_hdr.msg_iovlen = 1;
}

void batch_flush(SendBatch* batch) {
    int done = 0;
    // Each round sends at least one datagram or gives up on the rest, so the
    // loop ends after at most count rounds.
    while (done < batch->count) {
        int n = sendmmsg(batch->sock, batch->msgs + done, unsigned(batch->count - done), MSG_DONTWAIT);
        // A refused datagram is skipped; the ones after it get their chance.
        done += n > 0 ? n : 1;
    }
    batch->count = 0;
}
