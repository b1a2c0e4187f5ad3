/*
 * Works out what the next request of a redirect chain sends, starting from the current plan so
 * that earlier changes carry over.
 */
#include "redirect.hpp"

namespace korvenna {

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

hopPlan planRedirect(const urlTarget& first, const urlTarget& from, const hopPlan& current,
                     long status, const urlTarget& to) {
  hopPlan next = current;
  if (status == 301 || status == 302 || status == 303) {
    next.Method = httpMethod::Get;
  }
  const bool downgraded = from.Scheme == "https" && to.Scheme == "http";
  // Measured against the first host, so a hop cannot widen the set by its own name.
  next.SendsKey = current.SendsKey && !downgraded && isSameOrSubdomain(to.Host, first.Host);
  return next;
}

} // namespace korvenna
