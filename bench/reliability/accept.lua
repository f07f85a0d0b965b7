-- wrk request: the hobby step of the UI's `accept` (a read and a write of the draft in NATS) for
-- sessions of their own, taken in turn by each thread from its own starting point (ACCEPT_IDS:
-- the session ids, space-separated). The step starts a draft where there is none, so that it
-- works as well after a restart of nats-server, whose memory bucket of drafts is then new.
local ids = {}
for id in (os.getenv("ACCEPT_IDS") or ""):gmatch("%S+") do ids[#ids + 1] = id end
local body = "command[Hobby][HobbyId]=0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001"
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("start", threads * 7919)
end
local n = 0
function request()
  n = n + 1
  local id = ids[((start or 0) + n) % #ids + 1]
  return wrk.format("POST", nil, {
    ["Content-Type"] = "application/x-www-form-urlencoded",
    ["Cookie"] = "aos=" .. id,
  }, body)
end
