# A repository of a few hundred files and a few dozen commits, then status,
# log, an aggressive gc and a check of every object.
set -e
git init -q -b main repo
cd repo
git config gc.auto 0
mkdir dir0 dir1 dir2 dir3 dir4 dir5 dir6 dir7 dir8 dir9
awk 'BEGIN { for (i = 0; i < 300; i++) {
  f = sprintf("dir%d/f%d.txt", i % 10, i)
  for (l = i; l <= i + 400; l++) print "file " i " line " l > f
  close(f) } }'
git add -A
git commit -q -m "300 files"
c=1
while [ $c -le 20 ]; do
  for f in dir$((c % 10))/f*.txt; do echo "change $c" >> $f; done
  git add -A
  git commit -q -m "change $c"
  c=$((c + 1))
done
git status --porcelain | wc -l
git log --oneline | wc -l
git log --format='%H %s' -3
git -c gc.aggressiveWindow=100 gc -q --aggressive
git count-objects -v | grep -E '^(count|in-pack|packs)'
git fsck --full --no-progress
git rev-parse HEAD 'HEAD~10^{tree}'
