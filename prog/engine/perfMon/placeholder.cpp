// Temporary translation unit until this folder's first source lands.
