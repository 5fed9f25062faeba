# A hash of 300000 entries, then children that each work on a slice of it
# and answer through a pipe and their exit status (after waiting for a
# grandchild of their own); the parent waits for each.
use strict;
use warnings;
use POSIX ();

my %h;
my $x = 12345;
for my $i (1 .. 300000) {
    $x = ($x * 1103515245 + 12345) % 2147483648;
    $h{"key$i"} = [$x, "v" . ($x % 1000)];
}
my @keys = sort keys %h;
my $sum = 0;
$sum = ($sum + $h{$_}[0]) % 1000000007 for @keys;
print scalar(@keys), " $sum\n";

my @kids;
for my $k (0 .. 1) {
    pipe(my $r, my $w) or die "pipe: $!";
    my $pid = fork() // die "fork: $!";
    if ($pid == 0) {
        close $r;
        my $part = 0;
        for (my $j = $k; $j < @keys; $j += 2) {
            $part = ($part + length($h{$keys[$j]}[1]) * $j) % 1000003;
        }
        my %again = map { ("$_/$k" => [$part, $_]) } @keys[0 .. 20000];
        # and a grandchild, which allocates too and ends with a status of its
        # own, without perl's clean-up (as forking servers' workers do)
        my $grandchild = fork() // die "fork: $!";
        if ($grandchild == 0) {
            my @list = map { "g$_" x 3 } 1 .. 20000;
            POSIX::_exit(scalar(@list) % 7);
        }
        waitpid($grandchild, 0) == $grandchild or die "waitpid: $!";
        print $w "$k $part ", scalar(keys %again), " grandchild ", $? >> 8, "\n";
        close $w;
        exit($k + 10);
    }
    close $w;
    push @kids, [$pid, $r];
}
for my $kid (@kids) {
    my ($pid, $r) = @$kid;
    my $line = <$r>;
    waitpid($pid, 0) == $pid or die "waitpid: $!";
    print "child ", $? >> 8, ": $line";
}
