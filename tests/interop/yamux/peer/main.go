// Test peer for the engine's yamux implementation, built on the reference Go
// library. Server role: prints "LISTEN <port>" and serves one session whose
// streams start with a command byte. Client role: connects, runs one scenario
// against a server that understands the same command bytes, and prints "OK"
// (exit 0) or "FAIL <reason>" (exit 1).
//
// Command bytes (first byte of a stream, read by the accepting side):
//
//	E  echo everything until end of stream, then close
//	P  8-byte big-endian size follows: send that many pattern bytes, then close
//	W  read until the stream ends and print "EOF <id>" or "RESET <id>"
//	R  reset the stream (only our C++ server; the Go library cannot reset)
//	I  ping the other side, answer "ok" or the error, then close
//	G  send go-away, answer "ok", then close
//	O  try to open a stream, answer "ok" or the error text, then close
package main

import (
	"bufio"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

var out = bufio.NewWriter(os.Stdout)
var outMu sync.Mutex

func say(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(out, format+"\n", args...)
	out.Flush()
}

// pattern is the byte generator shared with the C++ tests (xorshift64*).
type pattern struct{ s uint64 }

func newPattern(seed uint64) *pattern { return &pattern{s: seed*0x9E3779B97F4A7C15 + 1} }

func (p *pattern) next() uint64 {
	p.s ^= p.s >> 12
	p.s ^= p.s << 25
	p.s ^= p.s >> 27
	return p.s * 2685821657736338717
}

// fill writes the next len(b) bytes (len must be a multiple of 8).
func (p *pattern) fill(b []byte) {
	for i := 0; i+8 <= len(b); i += 8 {
		binary.LittleEndian.PutUint64(b[i:], p.next())
	}
}

func config(window uint, keepaliveMs int, backlog int) *yamux.Config {
	c := yamux.DefaultConfig()
	c.MaxStreamWindowSize = uint32(window)
	c.KeepAliveInterval = time.Duration(keepaliveMs) * time.Millisecond
	c.AcceptBacklog = backlog
	c.LogOutput = io.Discard
	return c
}

func serveStream(sess *yamux.Session, s *yamux.Stream) {
	defer s.Close()
	cmd := make([]byte, 1)
	if _, err := io.ReadFull(s, cmd); err != nil {
		return
	}
	switch cmd[0] {
	case 'E':
		io.Copy(s, s)
	case 'P':
		var hdr [8]byte
		if _, err := io.ReadFull(s, hdr[:]); err != nil {
			return
		}
		size := binary.BigEndian.Uint64(hdr[:])
		p := newPattern(uint64(s.StreamID()))
		buf := make([]byte, 64*1024)
		for size > 0 {
			n := uint64(len(buf))
			if n > size {
				n = size
			}
			p.fill(buf)
			if _, err := s.Write(buf[:n]); err != nil {
				return
			}
			size -= n
		}
	case 'W':
		say("WAIT %d", s.StreamID())
		_, err := io.Copy(io.Discard, s)
		if err == nil {
			say("EOF %d", s.StreamID())
		} else if errors.Is(err, yamux.ErrConnectionReset) {
			say("RESET %d", s.StreamID())
		} else {
			say("ERR %d %v", s.StreamID(), err)
		}
	case 'I':
		if _, err := sess.Ping(); err != nil {
			s.Write([]byte(err.Error()))
		} else {
			s.Write([]byte("ok"))
		}
	case 'G':
		sess.GoAway()
		s.Write([]byte("ok"))
	case 'O':
		if o, err := sess.OpenStream(); err != nil {
			s.Write([]byte(err.Error()))
		} else {
			o.Close()
			s.Write([]byte("ok"))
		}
	}
}

func runServer(addr string, scenario string, cfg *yamux.Config) error {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return err
	}
	say("LISTEN %d", ln.Addr().(*net.TCPAddr).Port)
	conn, err := ln.Accept()
	if err != nil {
		return err
	}
	sess, err := yamux.Server(conn, cfg)
	if err != nil {
		return err
	}
	if scenario == "noaccept" {
		<-sess.CloseChan()
		say("CLOSED")
		return nil
	}
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			say("CLOSED")
			return nil
		}
		go serveStream(sess, s)
	}
}

func readAll(s *yamux.Stream) (string, error) {
	b, err := io.ReadAll(s)
	return string(b), err
}

func bulk(sess *yamux.Session, streams int, size int) error {
	var wg sync.WaitGroup
	errs := make(chan error, streams)
	for i := 0; i < streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			s, err := sess.OpenStream()
			if err != nil {
				errs <- err
				return
			}
			defer s.Close()
			if _, err := s.Write([]byte{'E'}); err != nil {
				errs <- err
				return
			}
			go func() {
				p := newPattern(uint64(i + 1))
				buf := make([]byte, 32*1024)
				for left := size; left > 0; left -= len(buf) {
					p.fill(buf)
					if _, err := s.Write(buf); err != nil {
						return
					}
				}
			}()
			p := newPattern(uint64(i + 1))
			want := make([]byte, 32*1024)
			got := make([]byte, 32*1024)
			total := 0
			for total < size {
				if _, err := io.ReadFull(s, got); err != nil {
					errs <- fmt.Errorf("stream %d read after %d: %v", i, total, err)
					return
				}
				p.fill(want)
				for k := range got {
					if got[k] != want[k] {
						errs <- fmt.Errorf("stream %d: data differs at %d", i, total+k)
						return
					}
				}
				total += len(got)
			}
			// Half-close only now: this library's Read reports end of stream
			// after a local close whenever its buffer is empty. The echo side
			// answers our FIN with its own.
			s.Close()
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		return err
	}
	return nil
}

func runClient(addr string, scenario string, cfg *yamux.Config, streams int, size int) error {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		return err
	}
	sess, err := yamux.Client(conn, cfg)
	if err != nil {
		return err
	}
	defer sess.Close()
	switch scenario {
	case "bulk":
		return bulk(sess, streams, size)
	case "reset":
		s, err := sess.OpenStream()
		if err != nil {
			return err
		}
		s.Write([]byte{'R'})
		_, err = readAll(s)
		if !errors.Is(err, yamux.ErrConnectionReset) {
			return fmt.Errorf("want connection reset, got %v", err)
		}
		return nil
	case "ping":
		if _, err := sess.Ping(); err != nil {
			return fmt.Errorf("our ping: %v", err)
		}
		s, err := sess.OpenStream()
		if err != nil {
			return err
		}
		s.Write([]byte{'I'})
		reply, err := readAll(s)
		if err != nil || reply != "ok" {
			return fmt.Errorf("their ping: %q %v", reply, err)
		}
		return nil
	case "goaway":
		s, err := sess.OpenStream()
		if err != nil {
			return err
		}
		s.Write([]byte{'G'})
		reply, err := readAll(s)
		if err != nil || reply != "ok" {
			return fmt.Errorf("go-away reply: %q %v", reply, err)
		}
		if _, err := sess.OpenStream(); !errors.Is(err, yamux.ErrRemoteGoAway) {
			return fmt.Errorf("open after go-away: want ErrRemoteGoAway, got %v", err)
		}
		return nil
	case "serve":
		// Serve streams the other side opens, as the server role does.
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				return nil
			}
			go serveStream(sess, s)
		}
	}
	return fmt.Errorf("unknown scenario %q", scenario)
}

func main() {
	role := flag.String("role", "server", "server or client")
	addr := flag.String("addr", "127.0.0.1:0", "listen or dial address")
	scenario := flag.String("scenario", "cmd", "scenario")
	window := flag.Uint("window", 6*1024*1024, "maximum stream window")
	keepalive := flag.Int("keepalive-ms", 30000, "keep-alive interval")
	backlog := flag.Int("backlog", 256, "accept backlog")
	streams := flag.Int("streams", 100, "bulk: number of streams")
	size := flag.Int("size", 4*1024*1024, "bulk: bytes per stream and direction")
	flag.Parse()
	cfg := config(*window, *keepalive, *backlog)
	var err error
	if *role == "server" {
		err = runServer(*addr, *scenario, cfg)
	} else {
		err = runClient(*addr, *scenario, cfg, *streams, *size)
	}
	if err != nil {
		say("FAIL %v", err)
		os.Exit(1)
	}
	say("OK")
}
