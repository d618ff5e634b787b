// The list of rendezvous servers: taking in a server list, counting, picking
// the second server for the NAT test, freeing.
#include "core/base/net.h"
#include "core/base/text.h"
#include "core/base/threads.h"
#include "core/session/session.h"
#include "core/wire/dgram.h"

#include <cstring>
#include <new>

namespace {

// Caller holds server_list_lock.
ServerEntry* find_server(const char* ipv4_text) {
    for (ServerEntry* entry = g_core.server_list; entry != nullptr; entry = entry->next) {
        if (std::strcmp(entry->ipv4_text, ipv4_text) == 0) return entry;
    }
    return nullptr;
}

// Caller holds server_list_lock.
int count_servers() {
    int count = 0;
    for (ServerEntry* entry = g_core.server_list; entry != nullptr; entry = entry->next) ++count;
    return count;
}

// Takes one "|" entry of a server list: an IPv4 text, optionally followed by
// "," fields (an IPv6 text) that this node does not use.
void take_server_entry(const char* entry_text) {
    char copy[SERVER_LIST_ENTRY_SIZE];
    text_copy(copy, sizeof copy, entry_text);
    char* fields[SERVER_ENTRY_FIELDS];
    if (split_fields(copy, fields, SERVER_ENTRY_FIELDS, ITEM_SEPARATOR) == 0) return;
    if (!is_ipv4_text(fields[0])) return;
    char ipv4_text[sizeof ServerEntry::ipv4_text];
    text_copy(ipv4_text, sizeof ipv4_text, fields[0]);

    lock_enter(&g_core.server_list_lock);
    // Every server may send its list; together they stay as long as one
    // list may be.
    if (find_server(ipv4_text) == nullptr && count_servers() < SERVER_LIST_MAX) {
        ServerEntry* entry = new (std::nothrow) ServerEntry();
        if (entry != nullptr) {
            std::memcpy(entry->ipv4_text, ipv4_text, sizeof ipv4_text);
            entry->next = g_core.server_list;
            g_core.server_list = entry;
        }
    }
    lock_leave(&g_core.server_list_lock);
}

}  // namespace

void on_server_list(int, uint8_t* buf, int len, const sockaddr*, socklen_t) {
    atomic_set(&g_core.retry_count, 0);
    char text[DGRAM_MAX_TEXT + 1];
    dgram_payload_text(buf, len, text, sizeof text);
    // One field more than is taken: it holds whatever lies beyond the 100th
    // entry, uncut, and is left alone.
    char* entries[SERVER_LIST_MAX + 1];
    int count = split_fields(text, entries, SERVER_LIST_MAX + 1, FIELD_SEPARATOR);
    if (count > SERVER_LIST_MAX) count = SERVER_LIST_MAX;
    for (int i = 0; i < count; ++i) take_server_entry(entries[i]);
}

int32_t server_count() {
    lock_enter(&g_core.server_list_lock);
    int count = count_servers();
    lock_leave(&g_core.server_list_lock);
    return count;
}

ServerEntry* fastest_other_server() {
    // primary_text changes only under server_list_lock, which the caller holds.
    const char* primary = g_core.primary_text;
    ServerEntry* best = nullptr;
    for (ServerEntry* entry = g_core.server_list; entry != nullptr; entry = entry->next) {
        if (entry->probe_rtt_us == 0 || std::strcmp(entry->ipv4_text, primary) == 0) continue;
        if (best == nullptr || entry->probe_rtt_us < best->probe_rtt_us) best = entry;
    }
    return best;
}

void servers_free_all() {
    lock_enter(&g_core.server_list_lock);
    ServerEntry* entry = g_core.server_list;
    while (entry != nullptr) {
        ServerEntry* next = entry->next;
        delete entry;
        entry = next;
    }
    g_core.server_list = nullptr;
    lock_leave(&g_core.server_list_lock);
}
