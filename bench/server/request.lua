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
