-- wrk request of one benchmark case: WRK_METHOD (GET), WRK_BODY, and WRK_HEADERS as
-- "Name: value" lines. A POST without a Content-Type header sends a form.
wrk.method = os.getenv("WRK_METHOD") or "GET"
local body = os.getenv("WRK_BODY")
if body and body ~= "" then wrk.body = body end
for line in (os.getenv("WRK_HEADERS") or ""):gmatch("[^\n]+") do
  local name, value = line:match("^([^:]+):%s*(.*)$")
  if name then wrk.headers[name] = value end
end
if wrk.method == "POST" and not wrk.headers["Content-Type"] then
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end

-- A body holding %POINT% gets a point of its own in every request: digits made of the run's
-- start time, the thread's number and a counter, so that no two requests of a run, nor of two
-- runs, ask for the same point.
if wrk.body and wrk.body:find("%%POINT%%") then
  local template = wrk.body
  local threads = 0
  function setup(thread)
    threads = threads + 1
    thread:set("tag", threads)
  end
  local started = os.time() % 100000
  local n = 0
  function request()
    n = n + 1
    local digits = string.format("%05d%d%07d", started, tag or 0, n)
    return wrk.format(nil, nil, nil, (template:gsub("%%POINT%%", digits)))
  end
end
