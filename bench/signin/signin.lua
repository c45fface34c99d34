-- Each wrk thread is one browser: fetch a captcha, sign in with it, repeat.
local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    token = nil
    signed_in = 0
    refused = 0
end

function request()
    if token == nil then
        return wrk.format("GET", "/api/captcha")
    end
    local body = string.format(
        '{"username":"bench","password":"bench-password","captcha_token":"%s","captcha_code":"1234"}', token)
    return wrk.format("POST", "/api/login/teacher", {["Content-Type"] = "application/json"}, body)
end

function response(status, headers, body)
    if token == nil then
        token = body:match('"token":"(%x+)"')
        return
    end
    if status == 200 and body:find('"success":true', 1, true) then
        signed_in = signed_in + 1
    else
        refused = refused + 1
    end
    token = nil
end

function done(summary, latency, requests)
    local total, bad = 0, 0
    for _, thread in ipairs(threads) do
        total = total + thread:get("signed_in")
        bad = bad + thread:get("refused")
    end
    local seconds = summary.duration / 1e6
    io.write(string.format("sign-ins: %d in %.1f s = %.1f per second (%d refused)\n",
        total, seconds, total / seconds, bad))
end
