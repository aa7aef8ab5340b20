#include "link_server/engine/redis/redis_scripts.h"

#include <map>

#include "biz_chatroom/protocol/protocol_ids.h"
#include "link_server/engine/room_engine.h"

namespace link_server {

namespace {

// Helpers every script starts with. A presence value is "ENTERSEQ:LINK".
const char kPrelude[] = R"lua(
local P = ARGV[1]
local ROOM = P .. 'room'
local function alive_nodes()
  local alive = {}
  for _, n in ipairs(redis.call('SMEMBERS', P .. 'nodes')) do
    if redis.call('EXISTS', P .. 'on:' .. n) == 1 then
      alive[#alive + 1] = n
    else
      redis.call('SREM', P .. 'nodes', n)
    end
  end
  return alive
end
local function link_of(v) return string.match(v, ':(%d+)$') end
local function find_presence(account)
  for _, n in ipairs(alive_nodes()) do
    local v = redis.call('HGET', P .. 'on:' .. n, account)
    if v then return n, v end
  end
  return nil, nil
end
local function online_count()
  local count = 0
  for _, n in ipairs(alive_nodes()) do count = count + redis.call('HLEN', P .. 'on:' .. n) - 1 end
  return count
end
-- Packed in C: building the event in Lua cost more than the store itself.
local function publish(parts) redis.call('PUBLISH', P .. 'ch', cmsgpack.pack(parts)) end
local function flag(v) return v and v ~= '0' and v ~= '' end
)lua";

// ARGV: prefix, room id, account, node, link, now, presence ttl ms, n, then
// n (tag, value) display fields.
// -> {200, replaced node, replaced link, creator, online, member fields,
//     last message id} or {403, why}
const char kEnter[] = R"lua(
local account, node, link, now = ARGV[3], ARGV[4], ARGV[5], ARGV[6]
redis.call('HSETNX', ROOM, 'made', '1')
if redis.call('HGET', ROOM, 'closed') == '1' then return {403, 'room closed'} end
local mkey = P .. 'm:' .. account
if flag(redis.call('HGET', mkey, '@M_BLACKLIST@')) then return {403, 'in blacklist'} end
if redis.call('EXISTS', mkey) == 0 then
  local first = redis.call('HSETNX', ROOM, 'creator', account) == 1
  redis.call('HSET', mkey, '@M_ROOM@', ARGV[2], '@M_ACCOUNT@', account,
             '@M_TYPE@', first and '@TYPE_CREATOR@' or '@TYPE_NORMAL@', '@M_LEVEL@', '0',
             '@M_GUEST@', '0', '@M_BLACKLIST@', '0', '@M_MUTED@', '0', '@M_VALID@', '1',
             '@M_NICK@', '', '@M_AVATAR@', '', '@M_EXT@', '')
  redis.call('SADD', P .. 'accounts', account)
end
local n = tonumber(ARGV[8])
for i = 0, n - 1 do redis.call('HSET', mkey, ARGV[9 + 2 * i], ARGV[10 + 2 * i]) end
redis.call('HSET', mkey, '@M_ENTER@', now, '@M_UPDATE@', now)
local replaced_node, replaced_link = '', ''
local pn, pv = find_presence(account)
if pn then
  local pl = link_of(pv)
  redis.call('HDEL', P .. 'on:' .. pn, account)
  if pn ~= node or pl ~= link then
    replaced_node, replaced_link = pn, pl
    if pn ~= node then publish({'k', node, pn, pl, account, '@EXIT_MULTI_SPOT@'}) end
  end
end
local seq = redis.call('HINCRBY', ROOM, 'enters', 1)
local on = P .. 'on:' .. node
-- '1' until the node has checked that its links are all in (see refresh).
redis.call('HSETNX', on, '_', '1')
redis.call('HSET', on, account, seq .. ':' .. link)
redis.call('PEXPIRE', on, ARGV[7])
redis.call('SADD', P .. 'nodes', node)
local last = redis.call('XREVRANGE', P .. 'log', '+', '-', 'COUNT', 1)
local last_id = '0-0'
if last[1] then last_id = last[1][1] end
return {200, replaced_node, replaced_link, redis.call('HGET', ROOM, 'creator') or '',
        online_count(), redis.call('HGETALL', mkey), last_id}
)lua";

// ARGV: prefix, account, node, link, resend (0/1), client message id, now,
// dedupe seconds, history bound, then (tag, value) message fields.
// -> {'s', id, fields} stored, {'d', id, fields} a retransmission,
//    {'u'} muted, {'n'} not the account's presence
const char kStore[] = R"lua(
local account, node, link, cmid, now = ARGV[2], ARGV[3], ARGV[4], ARGV[6], tonumber(ARGV[7])
local v = redis.call('HGET', P .. 'on:' .. node, account)
if not v or link_of(v) ~= link then return {'n'} end
local ckey = P .. 'c:' .. cmid
if ARGV[5] == '1' and cmid ~= '' then
  local id = redis.call('GET', ckey)
  if id then
    local e = redis.call('XRANGE', P .. 'log', id, id)
    if e[1] then return {'d', id, e[1][2]} end
    return {'d', id, {}}
  end
end
local m = redis.call('HMGET', P .. 'm:' .. account, '@M_MUTED@', 'mu', '@M_NICK@', '@M_AVATAR@',
                     '@M_EXT@')
if flag(m[1]) or tonumber(m[2] or '0') > now then return {'u'} end
local seq = redis.call('HINCRBY', ROOM, 'seq', 1)
local time = now
local previous = tonumber(redis.call('HGET', ROOM, 'time') or '0')
if previous > time then time = previous end
local stamp = string.format('%d', time)
redis.call('HSET', ROOM, 'time', stamp)
local fields = {}
for i = 10, #ARGV, 2 do
  fields[#fields + 1] = ARGV[i]
  fields[#fields + 1] = ARGV[i + 1]
end
for _, f in ipairs({'@G_FROM_NICK@', m[3] or '', '@G_FROM_AVATAR@', m[4] or '',
                    '@G_FROM_EXT@', m[5] or '', '@G_TIME@', stamp}) do
  fields[#fields + 1] = f
end
local id = stamp .. '-' .. seq
redis.call('XADD', P .. 'log', 'MAXLEN', '~', ARGV[9], id, unpack(fields))
if cmid ~= '' then redis.call('SET', ckey, id, 'EX', ARGV[8]) end
local event = {'m', id}
for i = 1, #fields do event[#event + 1] = fields[i] end
publish(event)
return {'s', id, fields}
)lua";

// ARGV: prefix, account, node, link -> 1
const char kLeave[] = R"lua(
local on = P .. 'on:' .. ARGV[3]
local v = redis.call('HGET', on, ARGV[2])
if v and link_of(v) == ARGV[4] then redis.call('HDEL', on, ARGV[2]) end
return 1
)lua";

// ARGV: prefix, account, issuer node, reason -> {200, node, link} ('' '':
// offline) or {404}
const char kTakeOffline[] = R"lua(
if redis.call('EXISTS', P .. 'm:' .. ARGV[2]) == 0 then return {404} end
local n, v = find_presence(ARGV[2])
if not n then return {200, '', ''} end
local l = link_of(v)
redis.call('HDEL', P .. 'on:' .. n, ARGV[2])
if n ~= ARGV[3] then publish({'k', ARGV[3], n, l, ARGV[2], ARGV[4]}) end
return {200, n, l}
)lua";

// ARGV: prefix, account, attribute, on (0/1), now, issuer node
// -> {200, member fields, online (0/1), taken node, taken link}, {404}, {400}
const char kSetAttribute[] = R"lua(
local mkey = P .. 'm:' .. ARGV[2]
if redis.call('EXISTS', mkey) == 0 then return {404} end
local a, on = ARGV[3], ARGV[4] == '1'
if a == '@A_MANAGER@' then
  redis.call('HSET', mkey, '@M_TYPE@', on and '@TYPE_MANAGER@' or '@TYPE_NORMAL@')
elseif a == '@A_REGULAR@' then
  redis.call('HSET', mkey, '@M_TYPE@', on and '@TYPE_REGULAR@' or '@TYPE_NORMAL@')
elseif a == '@A_BLACKLIST@' then
  redis.call('HSET', mkey, '@M_BLACKLIST@', on and '1' or '0')
elseif a == '@A_MUTED@' then
  redis.call('HSET', mkey, '@M_MUTED@', on and '1' or '0')
else
  return {400}
end
redis.call('HSET', mkey, '@M_UPDATE@', ARGV[5])
local n, v = find_presence(ARGV[2])
local member = redis.call('HGETALL', mkey)
local tn, tl = '', ''
if a == '@A_BLACKLIST@' and on and n then
  tn, tl = n, link_of(v)
  redis.call('HDEL', P .. 'on:' .. n, ARGV[2])
  if n ~= ARGV[6] then publish({'k', ARGV[6], n, tl, ARGV[2], '@EXIT_BLACKLIST@'}) end
end
return {200, member, n and 1 or 0, tn, tl}
)lua";

// ARGV: prefix, account, seconds, now -> {200, member fields, online} or {404}
const char kTempMute[] = R"lua(
local mkey = P .. 'm:' .. ARGV[2]
if redis.call('EXISTS', mkey) == 0 then return {404} end
local seconds = tonumber(ARGV[3])
local ends = '0'
if seconds > 0 then ends = string.format('%d', tonumber(ARGV[4]) + seconds * 1000) end
redis.call('HSET', mkey, 'mu', ends)
local n = find_presence(ARGV[2])
return {200, redis.call('HGETALL', mkey), n and 1 or 0}
)lua";

// ARGV: prefix, issuer node -> {node, link, account, ...} of those it took
// offline
const char kClose[] = R"lua(
redis.call('HSET', ROOM, 'closed', '1')
local out = {}
local event = {'x', ARGV[2]}
for _, n in ipairs(alive_nodes()) do
  local on = P .. 'on:' .. n
  local h = redis.call('HGETALL', on)
  for i = 1, #h, 2 do
    if h[i] ~= '_' then
      local l = link_of(h[i + 1])
      for _, f in ipairs({n, l, h[i]}) do
        out[#out + 1] = f
        event[#event + 1] = f
      end
      redis.call('HDEL', on, h[i])
    end
  end
end
publish(event)
return out
)lua";

// ARGV: prefix -> {1, creator, closed, online} or {0}
const char kRoomInfo[] = R"lua(
if redis.call('EXISTS', ROOM) == 0 then return {0} end
return {1, redis.call('HGET', ROOM, 'creator') or '', redis.call('HGET', ROOM, 'closed') or '0',
        online_count()}
)lua";

// ARGV: prefix, query type, offset, limit (0: all) -> {member fields, ...}
// of online members in enter order
const char kOnline[] = R"lua(
local entries = {}
for _, n in ipairs(alive_nodes()) do
  local h = redis.call('HGETALL', P .. 'on:' .. n)
  for i = 1, #h, 2 do
    if h[i] ~= '_' then
      entries[#entries + 1] = {tonumber(string.match(h[i + 1], '^(%d+):')), h[i]}
    end
  end
end
table.sort(entries, function(a, b) return a[1] < b[1] end)
local kind, offset, limit = ARGV[2], tonumber(ARGV[3]), tonumber(ARGV[4])
local out, skipped = {}, 0
for _, e in ipairs(entries) do
  local mkey = P .. 'm:' .. e[2]
  local guest = flag(redis.call('HGET', mkey, '@M_GUEST@'))
  local wanted = not ((kind == '@Q_MEMBERS@' and guest) or (kind == '@Q_GUESTS@' and not guest))
  if wanted then
    if skipped < offset then
      skipped = skipped + 1
    else
      if limit ~= 0 and #out >= limit then break end
      out[#out + 1] = redis.call('HGETALL', mkey)
    end
  end
end
return out
)lua";

// ARGV: prefix, ids... -> {member fields, online, ...} for the known ones
const char kMembers[] = R"lua(
local out = {}
for i = 2, #ARGV do
  local mkey = P .. 'm:' .. ARGV[i]
  if redis.call('EXISTS', mkey) == 1 then
    out[#out + 1] = redis.call('HGETALL', mkey)
    out[#out + 1] = find_presence(ARGV[i]) and 1 or 0
  end
end
return out
)lua";

// ARGV: prefix, before ms (0: from the newest), count -> {200, entries} or
// {404}
const char kHistory[] = R"lua(
if redis.call('EXISTS', ROOM) == 0 then return {404} end
local newest = '+'
if ARGV[2] ~= '0' then newest = '(' .. ARGV[2] .. '-0' end
return {200, redis.call('XREVRANGE', P .. 'log', newest, '-', 'COUNT', ARGV[3])}
)lua";

// A node's presence hash expired (an outage, a lost store): puts a link of
// the node back unless the room, the member or another link says no.
// ARGV: prefix, account, node, link, presence ttl ms -> 1 present, 0 not
const char kPresent[] = R"lua(
local account, node, link = ARGV[2], ARGV[3], ARGV[4]
if redis.call('HGET', ROOM, 'closed') == '1' then return 0 end
local mkey = P .. 'm:' .. account
if redis.call('EXISTS', mkey) == 0 or flag(redis.call('HGET', mkey, '@M_BLACKLIST@')) then
  return 0
end
local n, v = find_presence(account)
if n and (n ~= node or link_of(v) ~= link) then return 0 end
local on = P .. 'on:' .. node
if not n then
  local seq = redis.call('HINCRBY', ROOM, 'enters', 1)
  redis.call('HSET', on, account, seq .. ':' .. link)
end
redis.call('HSET', on, '_', 'k')
redis.call('PEXPIRE', on, ARGV[5])
redis.call('SADD', P .. 'nodes', node)
return 1
)lua";

// Keeps a node's presence hash alive. Its marker is 'k' once the node put
// all its links in; a hash made anew (by an enter after the old one
// expired, possibly one whose answer was lost) says '1' or nothing.
// ARGV: prefix, node, presence ttl ms -> 1 kept, 0 the node must put its
// links back
const char kRefresh[] = R"lua(
local on = P .. 'on:' .. ARGV[2]
if redis.call('HGET', on, '_') ~= 'k' then return 0 end
redis.call('PEXPIRE', on, ARGV[3])
return 1
)lua";

// ARGV: prefix -> {online, members, messages, closed}
const char kSummary[] = R"lua(
return {online_count(), redis.call('SCARD', P .. 'accounts'), redis.call('XLEN', P .. 'log'),
        tonumber(redis.call('HGET', ROOM, 'closed') or '0')}
)lua";

std::string Fill(std::string text) {
  namespace member_tag = xbiz::member_tag;
  namespace msg_tag = xbiz::msg_tag;
  const std::map<std::string, int64_t> values = {
      {"@M_ROOM@", member_tag::kRoomId},
      {"@M_ACCOUNT@", member_tag::kAccountId},
      {"@M_TYPE@", member_tag::kType},
      {"@M_LEVEL@", member_tag::kLevel},
      {"@M_NICK@", member_tag::kNick},
      {"@M_AVATAR@", member_tag::kAvatar},
      {"@M_EXT@", member_tag::kExt},
      {"@M_GUEST@", member_tag::kGuestFlag},
      {"@M_ENTER@", member_tag::kEnterTimetag},
      {"@M_BLACKLIST@", member_tag::kIsBlacklist},
      {"@M_MUTED@", member_tag::kIsMuted},
      {"@M_VALID@", member_tag::kValid},
      {"@M_UPDATE@", member_tag::kUpdateTimetag},
      {"@G_FROM_NICK@", msg_tag::kFromNick},
      {"@G_FROM_AVATAR@", msg_tag::kFromAvator},
      {"@G_FROM_EXT@", msg_tag::kFromExt},
      {"@G_TIME@", msg_tag::kTime},
      {"@TYPE_NORMAL@", kMemberTypeNormal},
      {"@TYPE_CREATOR@", kMemberTypeCreator},
      {"@TYPE_MANAGER@", kMemberTypeManager},
      {"@TYPE_REGULAR@", kMemberTypeRegular},
      {"@A_MANAGER@", kAttributeManager},
      {"@A_REGULAR@", kAttributeRegular},
      {"@A_BLACKLIST@", kAttributeBlacklist},
      {"@A_MUTED@", kAttributeMuted},
      {"@Q_MEMBERS@", kQueryOnlineMembers},
      {"@Q_GUESTS@", kQueryOnlineGuests},
      {"@EXIT_MULTI_SPOT@", kExitMultiSpotLogin},
      {"@EXIT_BLACKLIST@", kExitInBlacklist},
  };
  for (const auto& value : values) {
    const std::string number = std::to_string(value.second);
    for (size_t at; (at = text.find(value.first)) != std::string::npos;) {
      text.replace(at, value.first.size(), number);
    }
  }
  return text;
}

}  // namespace

std::string RoomScriptText(RoomScript script) {
  static const char* const kBodies[] = {kEnter, kStore,   kLeave,   kTakeOffline, kSetAttribute,
                                        kTempMute, kClose, kRoomInfo, kOnline, kMembers,
                                        kHistory, kPresent, kSummary, kRefresh};
  static_assert(sizeof(kBodies) / sizeof(kBodies[0]) == static_cast<size_t>(RoomScript::kCount),
                "one body per script");
  return Fill(std::string(kPrelude) + kBodies[static_cast<size_t>(script)]);
}

const char* RoomScriptName(RoomScript script) {
  static const char* const kNames[] = {"enter",  "store",   "leave",   "take-offline",
                                       "set-attribute", "temp-mute", "close", "room-info",
                                       "online", "members", "history", "present", "summary",
                                       "refresh"};
  return kNames[static_cast<size_t>(script)];
}

}  // namespace link_server
