// Critical sections over recursive POSIX mutexes in caller storage.
#include <osApiWrappers/kor_critsec.h>

#include <cstring>

void create_critical_section(void *cc, const char *)
{
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init((pthread_mutex_t *)cc, &attr);
  pthread_mutexattr_destroy(&attr);
}

void destroy_critical_section(void *cc)
{
  if (!cc)
    return;
  pthread_mutex_destroy((pthread_mutex_t *)cc);
  memset(cc, 0, sizeof(pthread_mutex_t));
}

void enter_critical_section(void *cc, const char *) { pthread_mutex_lock((pthread_mutex_t *)cc); }
int enter_critical_section_raw(void *cc) { return pthread_mutex_lock((pthread_mutex_t *)cc); }
void leave_critical_section(void *cc) { pthread_mutex_unlock((pthread_mutex_t *)cc); }
bool try_enter_critical_section(void *cc) { return pthread_mutex_trylock((pthread_mutex_t *)cc) == 0; }

int full_leave_critical_section(void *cc)
{
  int n = 0;
  while (pthread_mutex_unlock((pthread_mutex_t *)cc) == 0)
    n++;
  return n;
}

void multi_enter_critical_section(void *cc, int enter_cnt)
{
  for (int i = 0; i < enter_cnt; i++)
    pthread_mutex_lock((pthread_mutex_t *)cc);
}
