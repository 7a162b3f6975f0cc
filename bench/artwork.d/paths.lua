-- wrk: each request asks the next path of the file BENCH_PATHS (one path a
-- line), each thread starting at its own place; BENCH_TOKEN, when set, is
-- sent as the bearer token.
local file = os.getenv("BENCH_PATHS")
local token = os.getenv("BENCH_TOKEN")
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("first", counter)
end

function init(args)
  paths = {}
  for line in io.lines(file) do paths[#paths + 1] = line end
  at = (first * 997) % #paths
  if token and token ~= "" then wrk.headers["Authorization"] = "Bearer " .. token end
end

function request()
  at = at % #paths + 1
  return wrk.format(nil, paths[at])
end
