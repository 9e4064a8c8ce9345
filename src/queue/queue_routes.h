#pragma once
// The queue routes: add, list, change and delete `agent_queue` rows. Adding never dispatches.
#include <cstdint>

namespace zanu {

class Router;
class ResponseWriter;
struct Request;

// "/api/queue" and "/api/workers/queue": GET lists, POST adds, any other method 405.
void handleQueue(ResponseWriter& w, Request& r);
void handleQueuePush(ResponseWriter& w, Request& r);
void handleQueueList(ResponseWriter& w, Request& r);
// "/api/queue/<id>" and "/api/workers/queue/<id>": the id is checked before the method.
void handleQueueByID(ResponseWriter& w, Request& r);
// Sets the body's keys that name `agent_queue` columns (never "id") on row id. The step and
// runtime task item routes answer PATCH with it too.
void handleQueueUpdate(ResponseWriter& w, Request& r, int64_t id);
void handleQueueDelete(ResponseWriter& w, Request& r, int64_t id);

void registerQueueRoutes(Router& router);

}  // namespace zanu
