// The datagrams due in one service pass leave together: runs of equal size
// in one call each, cut into datagrams by the kernel (most of a bulk
// transfer is such runs), the rest in one sendmmsg call.
#include "core/base/udp_offload.h"
#include "stream/internal.h"

#include <cstring>

void batch_init(SendBatch* batch, int sock, const sockaddr* to, socklen_t to_len, uint8_t* no_offload) {
    batch->sock = sock;
    batch->to = to;
    batch->to_len = to_len;
    batch->no_offload = no_offload;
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

namespace {

// The end of the run that starts at first: datagrams of the first one's
// size, then at most one shorter, within the kernel's limits.
int run_end(const SendBatch* batch, int first) {
    size_t segment = batch->iov[first].iov_len;
    size_t bytes = 0;
    int end = first;
    while (end < batch->count && end - first < UDP_OFFLOAD_MAX_SEGMENTS) {
        size_t len = batch->iov[end].iov_len;
        if (len > segment || bytes + len > UDP_OFFLOAD_MAX_BYTES) break;
        bytes += len;
        ++end;
        if (len < segment) break;
    }
    return end;
}

// Datagrams first..end-1 with sendmmsg; each round sends at least one or
// gives up on one, so the loop ends after at most end - first rounds.
void send_each(SendBatch* batch, int first, int end) {
    int done = first;
    while (done < end) {
        int n = sendmmsg(batch->sock, batch->msgs + done, unsigned(end - done), MSG_DONTWAIT);
        // A refused datagram is skipped; the ones after it get their chance.
        done += n > 0 ? n : 1;
    }
}

}  // namespace

void batch_flush(SendBatch* batch) {
    int done = 0;
    while (done < batch->count) {
        if (*batch->no_offload != 0) {
            send_each(batch, done, batch->count);
            break;
        }
        int end = run_end(batch, done);
        if (end - done < 2) {
            send_each(batch, done, end);
        } else if (udp_send_segments(batch->sock, batch->iov + done, end - done, uint16_t(batch->iov[done].iov_len),
                                     batch->to, batch->to_len) < 0) {
            *batch->no_offload = 1;     // this run again, one by one
            continue;
        }
        done = end;
    }
    batch->count = 0;
}
