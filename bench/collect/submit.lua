-- One JSON submission per request, spread over 5 activities, each with its own student id.
local counter = 0
local thread_tag = "t"

function setup(thread)
  thread:set("thread_tag", "t" .. tostring(math.random(1, 1000000)))
end

function request()
  counter = counter + 1
  local body = string.format(
    '{"teacher":"benchsubmit","activity_id":"act%d","student_id":"%s_%d",' ..
    '"answers":{"q1":"A","q2":"C","q3":"B","q4":"D"},"score":%d}',
    counter % 5 + 1, thread_tag, counter, counter % 101)
  return wrk.format("POST", "/api/submit", { ["Content-Type"] = "application/json" }, body)
end
