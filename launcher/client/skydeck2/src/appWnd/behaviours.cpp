// The page behaviours in their least form.
#include "behaviours.h"

std::string Carousel::pendingHtml;

void Carousel::updateHtml(const char *html)
{
  pendingHtml = html;
}
