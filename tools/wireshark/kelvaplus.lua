-- Kelva Plus coupling: a Wireshark / tshark dissector (Lua, Wireshark 4.x).
--
-- The wire carries no framing: what a block of bytes means follows from its
-- place in the stream of one direction of one connection. The dissector keeps,
-- per direction, where that stream stands:
--   handshake       16 bytes: time step (double), identity value (int32),
--                   program source (int32), little-endian
--   initial values  right after the handshake: an array of doubles or a text
--                   (int32 length, then that many bytes); the count of the
--                   array is not on the wire (see the preferences)
--   per-step arrays doubles; the closing message (ten -100000.0) and the
--                   run-count message (ten -200000.0, then the count as a
--                   double) travel among them
-- Values that TCP splits are put together (TCP reassembly); bytes that cannot
-- be placed (a capture that starts in the middle of a stream, a stream that
-- ends inside a value) are marked as such. A direction that ends (FIN or
-- RST) before its closing message came is marked on the packet that ends it,
-- as the receiving library says in its own line.
--
--   tshark -X lua_script:kelvaplus.lua -d tcp.port==5000,kelvaplus -r capture.pcap
-- or copy this file into the personal Lua plugins folder
-- (~/.local/lib/wireshark/plugins/ on Linux, %APPDATA%\Wireshark\plugins on
-- Windows).

local kelva = Proto("kelvaplus", "Kelva Plus coupling")

local kMaxText = 11999
local kClosingMarker = -100000.0
local kRunCountMarker = -200000.0
local kMarkersPerMessage = 10

local f = {
    message = ProtoField.string("kelvaplus.message", "Message"),
    time_step = ProtoField.double("kelvaplus.time_step", "Time step"),
    identity = ProtoField.int32("kelvaplus.identity", "Identity value"),
    program_source = ProtoField.int32("kelvaplus.program_source", "Program source"),
    initial_value = ProtoField.double("kelvaplus.initial_value", "Initial value"),
    text_length = ProtoField.int32("kelvaplus.text_length", "Text length"),
    text = ProtoField.string("kelvaplus.text", "Text"),
    array = ProtoField.uint32("kelvaplus.array", "Array number"),
    array_count = ProtoField.uint32("kelvaplus.array_count", "Values in the array"),
    value = ProtoField.double("kelvaplus.value", "Value"),
    closing = ProtoField.bool("kelvaplus.closing", "Closing message"),
    run_count = ProtoField.int32("kelvaplus.run_count", "Run count"),
    marker = ProtoField.double("kelvaplus.marker", "Marker"),
    unplaced = ProtoField.bytes("kelvaplus.unplaced", "Bytes that cannot be placed"),
    ended_unannounced = ProtoField.string("kelvaplus.ended_unannounced", "Stream ended without the closing message"),
}
kelva.fields = { f.message, f.time_step, f.identity, f.program_source, f.initial_value, f.text_length, f.text,
                 f.array, f.array_count, f.value, f.closing, f.run_count, f.marker, f.unplaced,
                 f.ended_unannounced }

local e_unplaced = ProtoExpert.new("kelvaplus.unplaced.expert", "Bytes that cannot be placed in the stream",
                                   expert.group.MALFORMED, expert.severity.WARN)
local e_guess = ProtoExpert.new("kelvaplus.guess.expert", "Initial values told apart by a guess (see the preferences)",
                                expert.group.ASSUMPTION, expert.severity.NOTE)
local e_unannounced = ProtoExpert.new("kelvaplus.ended_unannounced.expert",
                                      "The stream ended without the closing message", expert.group.SEQUENCE,
                                      expert.severity.WARN)
kelva.experts = { e_unplaced, e_guess, e_unannounced }

local initial_kinds = {
    { 1, "Guess: a plausible text, else values", 0 },
    { 2, "A text", 1 },
    { 3, "An array of doubles (initial_count values; 0: the doubles of one segment)", 2 },
}
kelva.prefs.ports = Pref.range("TCP ports", "5000", "The ports of the coupling (a range, e.g. 5000-5003,6000)", 65535)
kelva.prefs.initial_kind = Pref.enum("Initial values", 0, "What follows the handshake; its count is not on the wire",
                                     initial_kinds, false)
kelva.prefs.initial_count = Pref.uint("Initial value count", 0,
                                      "Doubles of initial values after the handshake (with 'An array of doubles'; "
                                      .. "0: the doubles of the first segment)")
kelva.prefs.array_count = Pref.uint("Values per step", 0,
                                    "Doubles in one per-step array (0: the doubles of one segment form one array)")

local tcp_stream = Field.new("tcp.stream")
local tcp_seq = Field.new("tcp.seq")
local tcp_fin = Field.new("tcp.flags.fin")
local tcp_reset = Field.new("tcp.flags.reset")

-- Where each direction's stream stands, as the first pass leaves it; and the
-- state at the start of each dissector call, so that later passes (clicks in
-- the packet list) decode a packet the same way.
local directions = {}
local snapshots = {}

local function fresh_state(at_start)
    return { phase = at_start and "handshake" or "steps", handshake = 0, arrays = 0 }
end

local function copy(state)
    local c = {}
    for k, v in pairs(state) do c[k] = v end
    return c
end

-- "1 double", "2 doubles".
local function doubles(n) return string.format(n == 1 and "%d double" or "%d doubles", n) end

local function is_marker(v, marker) return math.abs(v - marker) < 0.001 end

local function printable(tvb, offset, length)
    for i = offset, offset + length - 1 do
        local b = tvb(i, 1):uint()
        if not (b >= 0x20 and b ~= 0x7f) and b ~= 0x09 and b ~= 0x0a and b ~= 0x0d then return false end
    end
    return true
end

-- Consecutive markers of one kind from offset, up to the end of the buffer.
local function marker_run(tvb, offset, marker, limit)
    local n = 0
    while offset + 8 * (n + 1) <= tvb:len() and n < limit and is_marker(tvb(offset + 8 * n, 8):le_float(), marker) do
        n = n + 1
    end
    return n
end

-- Decodes from offset on; returns the offset up to which it placed bytes and,
-- when a unit is incomplete, how many more bytes it needs.
-- note(text) names each unit for the packet list's Info column.
local function dissect_stream(tvb, pinfo, tree, state, offset, note)
    local len = tvb:len()
    while offset < len do
        local left = len - offset
        if state.phase == "handshake" then
            local size = state.handshake == 0 and 8 or 4
            if left < size then return offset, size - left end
            local what = { [0] = "time step", [8] = "identity value", [12] = "program source" }
            local sub = tree:add(f.message, tvb(offset, size), "handshake")
            sub:set_text("Handshake: " .. what[state.handshake])
            if state.handshake == 0 then
                sub:add_le(f.time_step, tvb(offset, 8))
            elseif state.handshake == 8 then
                sub:add_le(f.identity, tvb(offset, 4))
            else
                sub:add_le(f.program_source, tvb(offset, 4))
            end
            note("handshake " .. what[state.handshake])
            state.handshake = state.handshake + size
            offset = offset + size
            if state.handshake >= 16 then state.phase = "initial" end
        elseif state.phase == "initial" then
            local kind = kelva.prefs.initial_kind
            local text = false
            if kind == 2 and kelva.prefs.initial_count > 0 then
                local size = 8 * kelva.prefs.initial_count
                if left < size then return offset, size - left end
                local sub = tree:add(f.message, tvb(offset, size), "initial values")
                sub:set_text("Initial values: " .. doubles(kelva.prefs.initial_count))
                for i = 0, kelva.prefs.initial_count - 1 do sub:add_le(f.initial_value, tvb(offset + 8 * i, 8)) end
                note(string.format("initial values (%d)", kelva.prefs.initial_count))
                offset = offset + size
                state.phase = "steps"
                goto continue
            end
            if kind ~= 2 then
                if left < 4 then return offset, 4 - left end
                local length = tvb(offset, 4):le_int()
                if kind == 1 then
                    if length < 0 or length > kMaxText then
                        local item = tree:add(f.unplaced, tvb(offset, left))
                        item:add_proto_expert_info(e_unplaced, "A text length outside 0.." .. kMaxText)
                        state.phase = "lost"
                        return len, 0
                    end
                    text = true
                elseif length >= 0 and length <= kMaxText then
                    -- A guess. The library sends a text's length and its
                    -- bytes in two sends, so an empty text is four zero
                    -- bytes on their own; a longer one is printable.
                    if length == 0 then
                        text = left == 4
                    elseif left >= 4 + length then
                        text = printable(tvb, offset + 4, length)
                    elseif printable(tvb, offset + 4, left - 4) then
                        return offset, 4 + length - left
                    end
                end
                if text then
                    if left < 4 + length then return offset, 4 + length - left end
                    local sub = tree:add(f.message, tvb(offset, 4 + length), "text")
                    sub:set_text(string.format("Initial text: %d bytes", length))
                    sub:add_le(f.text_length, tvb(offset, 4))
                    if length > 0 then
                        sub:add(f.text, tvb(offset + 4, length))
                    else
                        sub:add(f.text, tvb(offset, 4), "")
                    end
                    if kind == 0 then sub:add_proto_expert_info(e_guess) end
                    note(string.format("text of %d bytes", length))
                    offset = offset + 4 + length
                    state.phase = "steps"
                    goto continue
                end
            end
            do
                -- Doubles whose count the wire does not carry: taken to be
                -- the whole doubles of this segment, as the library hands
                -- its initial values to one send.
                local n = math.floor(left / 8)
                if n == 0 then return offset, 8 - left end
                local sub = tree:add(f.message, tvb(offset, 8 * n), "initial values")
                sub:set_text("Initial values: " .. doubles(n) .. " (the doubles of one segment)")
                for i = 0, n - 1 do sub:add_le(f.initial_value, tvb(offset + 8 * i, 8)) end
                sub:add_proto_expert_info(e_guess)
                note(string.format("initial values (%d)", n))
                offset = offset + 8 * n
                state.phase = "steps"
            end
        elseif state.phase == "steps" then
            if left < 8 then return offset, DESEGMENT_ONE_MORE_SEGMENT end
            local v = tvb(offset, 8):le_float()
            if is_marker(v, kClosingMarker) or is_marker(v, kRunCountMarker) then
                local marker = is_marker(v, kClosingMarker) and kClosingMarker or kRunCountMarker
                local run = marker_run(tvb, offset, marker, kMarkersPerMessage)
                local size = marker == kClosingMarker and 80 or 88
                if run >= kMarkersPerMessage and left >= size then
                    if marker == kClosingMarker then
                        local sub = tree:add(f.message, tvb(offset, 80), "closing message")
                        sub:set_text("Closing message: ten times -100000.0")
                        sub:add(f.closing, tvb(offset, 80), true)
                        state.closed = true
                        note("closing message")
                    else
                        local count = tvb(offset + 80, 8):le_float()
                        local sub = tree:add(f.message, tvb(offset, 88), "run-count message")
                        sub:set_text(string.format("Run-count message: %d", math.floor(count + 0.5)))
                        sub:add(f.run_count, tvb(offset + 80, 8), math.floor(count + 0.5))
                        note(string.format("run-count message %d", math.floor(count + 0.5)))
                    end
                    offset = offset + size
                    goto continue
                end
                if offset + 8 * run == len and left < size then
                    -- Markers up to the end of what has come: the message
                    -- may go on in the next segment.
                    return offset, DESEGMENT_ONE_MORE_SEGMENT
                end
                -- Fewer than ten: ordinary values, as the receiver takes them.
            end
            do
                local per_array = kelva.prefs.array_count
                local n
                if per_array > 0 then
                    if left < 8 * per_array then return offset, DESEGMENT_ONE_MORE_SEGMENT end
                    n = per_array
                else
                    n = 0
                    while offset + 8 * (n + 1) <= len do
                        local w = tvb(offset + 8 * n, 8):le_float()
                        local marker = is_marker(w, kClosingMarker) and kClosingMarker or
                                       (is_marker(w, kRunCountMarker) and kRunCountMarker or nil)
                        if n > 0 and marker ~= nil then
                            -- Markers end the array only where a message may
                            -- start: ten of them, or a run up to the end of
                            -- what has come. Fewer are the array's values.
                            local run = marker_run(tvb, offset + 8 * n, marker, kMarkersPerMessage)
                            if run >= kMarkersPerMessage or offset + 8 * (n + run) == len then break end
                            n = n + run
                        else
                            n = n + 1
                        end
                    end
                end
                state.arrays = state.arrays + 1
                local sub = tree:add(f.message, tvb(offset, 8 * n), "array")
                sub:set_text(string.format("Array %d: %s", state.arrays, doubles(n)))
                sub:add(f.array, tvb(offset, 8 * n), state.arrays)
                sub:add(f.array_count, tvb(offset, 8 * n), n)
                for i = 0, n - 1 do sub:add_le(f.value, tvb(offset + 8 * i, 8)) end
                note(string.format("array %d (%d)", state.arrays, n))
                offset = offset + 8 * n
            end
        else
            local item = tree:add(f.unplaced, tvb(offset, left))
            item:add_proto_expert_info(e_unplaced)
            return len, 0
        end
        ::continue::
    end
    return offset, 0
end

function kelva.dissector(tvb, pinfo, root)
    local len = tvb:len()
    if len == 0 then return 0 end
    pinfo.cols.protocol = "KelvaPlus"
    local key = tostring(tcp_stream()) .. ":" .. tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
    local snapshot_key = tostring(pinfo.number) .. ":" .. key .. ":" .. len
    local state
    if not pinfo.visited then
        local current = directions[key]
        if current == nil then
            -- The first segment seen of this direction: the stream starts
            -- here only when it is the first byte after the SYN.
            local seq = tcp_seq()
            current = fresh_state(seq ~= nil and seq.value == 1)
            directions[key] = current
        end
        snapshots[snapshot_key] = copy(current)
        state = current
    else
        state = copy(snapshots[snapshot_key] or fresh_state(false))
    end
    local tree = root:add(kelva, tvb(), "Kelva Plus coupling")
    local lost_start = state.phase == "steps" and state.arrays == 0 and state.handshake == 0
    if lost_start and not state.noted then
        tree:add_proto_expert_info(e_unplaced, "The capture starts inside this stream: no handshake seen")
        state.noted = true
    end
    local notes = {}
    local placed, more = dissect_stream(tvb, pinfo, tree, state, 0, function(text) notes[#notes + 1] = text end)
    local fin = tcp_fin()
    if more > 0 and fin ~= nil and fin.value then
        -- The sender has closed its side: the rest of the unit never comes.
        local item = tree:add(f.unplaced, tvb(placed, len - placed))
        item:add_proto_expert_info(e_unplaced, "The stream ends inside a unit")
        notes[#notes + 1] = string.format("%d bytes that cannot be placed", len - placed)
    elseif more > 0 then
        pinfo.desegment_offset = placed
        pinfo.desegment_len = more
        notes[#notes + 1] = "[waiting for the rest of a value]"
    end
    if #notes > 6 then
        local n = #notes
        notes = { notes[1], notes[2], "...", notes[n - 1], notes[n] }
    end
    pinfo.cols.info = "Kelva Plus: " .. table.concat(notes, ", ")
    return len
end

local registered = nil
local function register_ports()
    local port_table = DissectorTable.get("tcp.port")
    if registered ~= nil then port_table:remove(registered, kelva) end
    registered = kelva.prefs.ports
    port_table:add(registered, kelva)
end

function kelva.prefs_changed() register_ports() end

-- The end of a direction: a packet of it with FIN, or a reset from either
-- end, which ends both. Seen after the dissector (FIN and RST packets mostly
-- carry no payload, which the dissector is never given), so that a FIN on a
-- segment with the closing message sees it first.
local stream_end = Proto("kelvaplus_end", "Kelva Plus stream end")
local unannounced_ends = {}  -- packet number -> text, from the first pass

local function end_text(direction, flag)
    return string.format("The stream from %s ends (%s) without the closing message: that case may have stopped "
                         .. "abnormally", direction, flag)
end

function stream_end.dissector(tvb, pinfo, root)
    local stream = tcp_stream()
    if stream == nil then return end
    if not pinfo.visited then
        local fin, reset = tcp_fin(), tcp_reset()
        local texts = {}
        local function check(key, direction, flag)
            local state = directions[key]
            if state ~= nil and not state.closed and not state.ended and state.phase ~= "handshake" then
                state.ended = true
                texts[#texts + 1] = end_text(direction, flag)
            end
        end
        local own = tostring(stream) .. ":" .. tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
        local other = tostring(stream) .. ":" .. tostring(pinfo.dst) .. ":" .. tostring(pinfo.dst_port)
        if reset ~= nil and reset.value then
            check(own, tostring(pinfo.src) .. ":" .. pinfo.src_port, "RST")
            check(other, tostring(pinfo.dst) .. ":" .. pinfo.dst_port, "RST")
        elseif fin ~= nil and fin.value then
            check(own, tostring(pinfo.src) .. ":" .. pinfo.src_port, "FIN")
        end
        if #texts > 0 then unannounced_ends[pinfo.number] = texts end
    end
    local texts = unannounced_ends[pinfo.number]
    if texts == nil then return end
    local tree = root:add(kelva, tvb(0, 0), "Kelva Plus coupling")
    for _, text in ipairs(texts) do
        local item = tree:add(f.ended_unannounced, tvb(0, 0), text)
        item:add_proto_expert_info(e_unannounced, text)
    end
    pinfo.cols.protocol = "KelvaPlus"
    pinfo.cols.info = "Kelva Plus: " .. table.concat(texts, "; ")
end
register_postdissector(stream_end, true)

function kelva.init()
    directions = {}
    snapshots = {}
    unannounced_ends = {}
end

register_ports()
