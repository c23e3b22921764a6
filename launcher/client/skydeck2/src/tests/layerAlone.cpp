// The empty program that each layer of the shell is linked into alone, with every one of its objects.
int main()
{
  return 0;
}
