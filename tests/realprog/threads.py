"""Four threads that allocate and compute, and child processes started
through subprocess while they run and after they have joined."""
import hashlib
import subprocess
import sys
import threading


def work(seed, rounds, results, index):
    # Dictionaries, lists and strings that grow and die on every thread.
    acc = seed
    table = {}
    for i in range(rounds):
        acc = (acc * 1103515245 + 12345) & 0x7FFFFFFF
        table[acc % 5000] = [acc, str(acc), (i, acc)]
        if len(table) > 4000:
            table.clear()
    digest = hashlib.sha256(repr(sorted(table.items())[:50]).encode()).hexdigest()[:16]
    results[index] = "%s %d" % (digest, acc)


def children(tag):
    lines = "".join("%d %s\n" % (i * 7919 % 10007, "x" * (i % 13)) for i in range(20000))
    ordered = subprocess.run(["sort", "-n"], input=lines.encode(), stdout=subprocess.PIPE,
                             check=True).stdout
    counted = subprocess.run([sys.executable, "-c", "import sys; print(sum(map(len, sys.stdin)))"],
                             input=ordered, stdout=subprocess.PIPE, check=True).stdout
    shell = subprocess.run("echo a | (read x; echo $x$x) | wc -c", shell=True,
                           stdout=subprocess.PIPE, check=True).stdout
    print(tag, hashlib.sha256(ordered).hexdigest()[:16], counted.decode().strip(),
          shell.decode().strip(), flush=True)


def main():
    results = [None] * 4
    threads = [threading.Thread(target=work, args=(7 + i, 750000, results, i)) for i in range(4)]
    for thread in threads:
        thread.start()
    children("while the threads run:")
    for thread in threads:
        thread.join()
    children("after they joined:")
    for result in results:
        print(result)


main()
