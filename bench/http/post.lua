-- POST with a small JSON body; the connection closes after each reply.
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"
