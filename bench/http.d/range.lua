-- wrk: each request asks a random 1 MiB range of a file of SIZE bytes.
local size = tonumber(os.getenv("BENCH_FILE_SIZE"))
local span = 1024 * 1024
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
end

function init(args)
  math.randomseed(seed * 7919 + os.time())
end

function request()
  local start = math.random(0, size - span)
  wrk.headers["Range"] = "bytes=" .. start .. "-" .. (start + span - 1)
  return wrk.format(nil)
end
